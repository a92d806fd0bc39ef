#!/usr/bin/env bash
# Media controls: a host loads tavorin_media and shows a song; on Linux that is
# an MPRIS player on the session bus (here a private one), so playerctl shows
# what the media controls show, and its button presses reach the host's callback.
set -euo pipefail
build="$1"
host="$build/media/tavorin-media-demo"
work="$(mktemp -d)"
bus_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

dbus-daemon --session --nosyslog --fork --print-address=3 --print-pid=4 3>"$work/addr" 4>"$work/pid"
bus_pid="$(cat "$work/pid")"
export DBUS_SESSION_BUS_ADDRESS="$(cat "$work/addr")"
echo "private session bus: $DBUS_SESSION_BUS_ADDRESS"

# The host runs until its standard input (this fifo) is closed.
mkfifo "$work/in"
"$host" <"$work/in" >"$work/host.log" 2>&1 &
host_pid=$!
exec 3>"$work/in"
for _ in $(seq 100); do
  grep -q '^ready$' "$work/host.log" && break
  sleep 0.05
done
sed '/^ready$/d' "$work/host.log"

show() {
  echo "\$ $*"
  "$@" 2>&1 | sed 's/^/  /'
}
show playerctl -l
show playerctl -p tavorin metadata
show playerctl -p tavorin status
show playerctl -p tavorin play
sleep 0.2
show playerctl -p tavorin status
show playerctl -p tavorin pause
sleep 0.2
show playerctl -p tavorin status

exec 3>&-
wait "$host_pid"
echo "host output after the presses:"
sed '1,/^ready$/d' "$work/host.log" | sed 's/^/  /'
show playerctl -l
