#!/usr/bin/env bash
# linux_peers.sh WINE_RUN TAVORIN_EXE LINUX_TAVORIN
# The Windows build under Wine and the Linux build on the same machine speak
# one protocol: a Linux device fetches a song from a Windows node, a Windows
# device fetches one from a Linux node (each byte-identical, each admitted by
# its id), and a Windows tunnel carries a line to a Linux service and back.
set -euo pipefail
wine_run="$1" windows="$2" linux="$3"
hold=
export TAVORIN_WINE_HEADLESS=1
work="$(mktemp -d)"
pids=()
cleanup() {
  local status=$?
  if [ "$status" -ne 0 ]; then
    for log in "$work"/*.err; do [ -s "$log" ] && { echo "--- $(basename "$log")"; cat "$log"; }; done
  fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a node that runs until its standard input, a pipe this script holds
# open, is closed (at exit) or it is killed.
start_node() {
  local name="$1"; shift
  mkfifo "$work/$name.in"
  "$@" < "$work/$name.in" > "$work/$name.out" 2> "$work/$name.err" &
  pids+=($!)
  exec {hold}> "$work/$name.in"
}

# A Unix path as Wine's drive Z: names it.
windows_path() { echo "Z:${1//\//\\}"; }
# Waits for `lines` lines in `file`; Wine's programs end lines with CRLF.
wait_lines() {
  local file="$1" lines="$2"
  for _ in $(seq 300); do
    [ -f "$file" ] && [ "$(tr -d '\r' < "$file" | grep -c .)" -ge "$lines" ] && return 0
    sleep 0.1
  done
  echo "no output in $file:" >&2; cat "$file" >&2; return 1
}
line() { sed -n "$2p" "$1" | tr -d '\r'; }

key_hex() { head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n'; }
windows_key="$(key_hex)" linux_key="$(key_hex)"
windows_id="$("$wine_run" "$windows" fetch --key "$windows_key" --print-id | tr -d '\r')"
linux_id="$("$linux" fetch --key "$linux_key" --print-id)"

mkdir -p "$work/windows-songs" "$work/linux-songs"
head -c $((8 << 20)) /dev/urandom > "$work/windows-songs/from-windows.flac"
head -c $((8 << 20)) /dev/urandom > "$work/linux-songs/from-linux.flac"

echo "== a Linux device fetches from a Windows node"
start_node windows-node "$wine_run" "$windows" node --songs "$(windows_path "$work/windows-songs")" --allow "$linux_id"
wait_lines "$work/windows-node.out" 2
"$linux" fetch --key "$linux_key" "$(line "$work/windows-node.out" 1)" from-windows.flac "$work/got-from-windows.flac" \
  --peer-address "$(line "$work/windows-node.out" 2)" 2> "$work/linux-fetch.err"
cmp "$work/windows-songs/from-windows.flac" "$work/got-from-windows.flac"
echo "identical: $(stat -c %s "$work/got-from-windows.flac") bytes"

echo "== a Windows device fetches from a Linux node"
start_node linux-node "$linux" node --songs "$work/linux-songs" --allow "$windows_id"
wait_lines "$work/linux-node.out" 2
"$wine_run" "$windows" fetch --key "$windows_key" "$(line "$work/linux-node.out" 1)" from-linux.flac \
  "$(windows_path "$work/got-from-linux.flac")" --peer-address "$(line "$work/linux-node.out" 2)" \
  2> "$work/windows-fetch.err"
cmp "$work/linux-songs/from-linux.flac" "$work/got-from-linux.flac"
echo "identical: $(stat -c %s "$work/got-from-linux.flac") bytes"

echo "== a Windows tunnel to a Linux service"
"$linux" serve-echo > "$work/service.out" 2> "$work/service.err" &
pids+=($!)
wait_lines "$work/service.out" 2
"$wine_run" "$windows" tunnel "$(line "$work/service.out" 1)" --service-address "$(line "$work/service.out" 2)" \
  > "$work/tunnel.out" 2> "$work/tunnel.err" &
pids+=($!)
wait_lines "$work/tunnel.out" 1
port="$(line "$work/tunnel.out" 1)"
echoed="$(python3 - "$port" <<'PY'
import socket, sys
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=60) as s:
    s.sendall(b"through Wine and back\n")
    s.shutdown(socket.SHUT_WR)
    data = b""
    while chunk := s.recv(4096):
        data += chunk
print(data.decode(), end="")
PY
)"
[ "$echoed" = "through Wine and back" ] || { echo "echoed: '$echoed'" >&2; cat "$work/tunnel.err" >&2; exit 1; }
echo "echoed through 127.0.0.1:$port"
