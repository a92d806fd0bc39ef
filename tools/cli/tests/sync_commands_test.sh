#!/usr/bin/env bash
# The sync subcommands of the CLI against the built library: keygen prints a
# key, hash prints exactly what b3sum prints, a failing file goes to stderr
# with exit status 1, node wants an explicit choice of the devices it
# admits, info reports a matching contract.
set -euo pipefail
tavorin="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

key="$("$tavorin" keygen)"
[[ "$key" =~ ^[0-9a-f]{64}$ ]] || fail "keygen printed '$key'"
[ "$key" != "$("$tavorin" keygen)" ] || fail "keygen repeated a key"

printf 'abc' > "$work/abc"
: > "$work/empty"
head -c 100000 /dev/urandom > "$work/random file"
(cd "$work" && "$tavorin" hash abc empty "random file") > "$work/ours"
(cd "$work" && b3sum abc empty "random file") > "$work/theirs"
diff "$work/theirs" "$work/ours" || fail "hash differs from b3sum"

set +e
"$tavorin" hash "$work/abc" "$work/missing" > "$work/out" 2> "$work/err"
status=$?
set -e
[ "$status" = 1 ] || fail "hash of a missing file exited $status"
grep -q "^6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85  $work/abc\$" "$work/out" \
  || fail "the good file was not hashed"
grep -qx "tavorin hash: $work/missing: No such file or directory" "$work/err" || fail "stderr: $(cat "$work/err")"

# Which devices a node admits is said explicitly: "--allow" with no id (an
# empty shell variable) is a command-line error, not "every device".
mkdir "$work/songs"
for args in "--allow" "--allow --key $key" "" "--allow-any --allow $key"; do
  set +e
  # shellcheck disable=SC2086
  "$tavorin" node --songs "$work/songs" $args < /dev/null > /dev/null 2> "$work/err"
  status=$?
  set -e
  [ "$status" = 2 ] || fail "node with '$args' exited $status"
  grep -q "^usage: tavorin node" "$work/err" || fail "node with '$args': $(cat "$work/err")"
done
for args in "--allow-any" "--allow $key" "--key $key --allow $key 0000000000000000000000000000000000000000000000000000000000000001"; do
  # shellcheck disable=SC2086
  "$tavorin" node --songs "$work/songs" $args < /dev/null > "$work/out" || fail "node with '$args' failed"
  [ "$(wc -l < "$work/out")" = 2 ] || fail "node with '$args' printed: $(cat "$work/out")"
done

"$tavorin" info > "$work/info" || fail "info exited non-zero"
grep -qx "contract version: 30 (expected 30)" "$work/info" || fail "info: $(cat "$work/info")"
grep -qx "checksums: 26 of 26 match" "$work/info" || fail "info: $(cat "$work/info")"
echo "sync commands ok"
