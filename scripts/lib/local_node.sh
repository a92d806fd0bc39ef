# Shell functions for scripts that run a sync node on loopback and reach it
# by its printed address. Source it: . "$top/scripts/lib/local_node.sh"

# read_node_address FILE: waits up to 10 s for the address a node prints to
# FILE ({"id":"<64 hex>",...}) and sets `id`, `port` (its 127.0.0.1 UDP port)
# and `peer` (a PeerAddress JSON with that one address). Prints FILE and
# fails when no address comes.
read_node_address() {
  local file="$1" address=""
  for _ in $(seq 200); do
    address="$(grep -o '{"id":"[0-9a-f]\{64\}".*' "$file" | head -n 1 || true)"
    [ -n "$address" ] && break
    sleep 0.05
  done
  [ -n "$address" ] || { echo "the node did not print its address:"; cat "$file"; return 1; }
  id="$(echo "$address" | grep -o '[0-9a-f]\{64\}' | head -n 1)"
  port="$(echo "$address" | grep -o '"Ip":"127.0.0.1:[0-9]*"' | head -n 1 | sed 's/.*:\([0-9]*\)"$/\1/')"
  peer="{\"id\":\"$id\",\"addrs\":[{\"Ip\":\"127.0.0.1:$port\"}]}"
}

# start_local_node WORK TAVORIN ARGS...: runs `TAVORIN node ARGS...` in the
# background, its output in WORK/node.out and its standard input held open on
# descriptor 3 (the node ends when that closes), sets `node_pid`, then reads
# its address as read_node_address does.
start_local_node() {
  local work="$1" tavorin="$2"
  shift 2
  mkfifo "$work/node.in"
  "$tavorin" node "$@" < "$work/node.in" > "$work/node.out" 2>&1 &
  node_pid=$!
  exec 3> "$work/node.in"
  read_node_address "$work/node.out"
}
