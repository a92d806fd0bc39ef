#!/usr/bin/env bash
# The encrypted TCP peer of the stream benchmarks: BYTES sent once over TLS
# 1.3 on a loopback TCP connection by two socat processes (OpenSSL), the
# sender reading /dev/zero and the receiver writing /dev/null, both with
# 1 MiB blocks. Both sides use AES-128-GCM, the cipher our QUIC endpoints
# agree on, rather than OpenSSL's default AES-256-GCM.
# Prints "<bytes> <seconds> <cpu seconds of both processes>", the format of
# tavorin-net-bench. Fails unless both sides exit cleanly, the sender after
# reading all BYTES and the receiver at the sender's close_notify.
# Usage: tls_over_tcp.sh BYTES
set -euo pipefail
bytes="${1:?bytes}"
command -v socat > /dev/null || { echo "socat is missing (Debian package socat)" >&2; exit 1; }
command -v openssl > /dev/null || { echo "openssl is missing (Debian package openssl)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package time)" >&2; exit 1; }
work="$(mktemp -d)"
sender=""
cleanup() {
  if [ -n "$sender" ]; then kill "$sender" 2> /dev/null || true; wait "$sender" 2> /dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2> /dev/null
cat > "$work/openssl.cnf" << 'CONF'
openssl_conf = openssl_init
[openssl_init]
ssl_conf = ssl_section
[ssl_section]
system_default = tls13_aes128
[tls13_aes128]
MinProtocol = TLSv1.3
Ciphersuites = TLS_AES_128_GCM_SHA256
CONF
export OPENSSL_CONF="$work/openssl.cnf"

port=""
for _ in $(seq 20); do
  candidate=$((20000 + RANDOM % 30000))
  if [ -z "$(ss -Htan "sport = :$candidate")" ]; then port="$candidate"; break; fi
done
[ -n "$port" ] || { echo "no free TCP port found" >&2; exit 1; }

/usr/bin/time -f "%U %S" -o "$work/sender.time" socat -u -b 1048576 "OPEN:/dev/zero,readbytes=$bytes" \
  "OPENSSL-LISTEN:$port,bind=127.0.0.1,reuseaddr,cert=$work/cert.pem,key=$work/key.pem,verify=0" &
sender=$!
for _ in $(seq 100); do
  [ -n "$(ss -Htln "sport = :$port")" ] && break
  sleep 0.02
done

start="$(date +%s.%N)"
/usr/bin/time -f "%U %S" -o "$work/receiver.time" socat -u -b 1048576 \
  "OPENSSL:127.0.0.1:$port,verify=0" OPEN:/dev/null
end="$(date +%s.%N)"
wait "$sender"
sender=""
read -r su ss < <(tail -n 1 "$work/sender.time")
read -r ru rs < <(tail -n 1 "$work/receiver.time")
awk -v b="$bytes" -v s="$start" -v e="$end" -v su="$su" -v ss="$ss" -v ru="$ru" -v rs="$rs" \
  'BEGIN { printf "%d %.3f %.3f\n", b, e - s, su + ss + ru + rs }'
