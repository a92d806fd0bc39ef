#!/usr/bin/env bash
# The sync subcommands of the CLI against the built library: keygen prints a
# key, hash prints exactly what b3sum prints, a failing file goes to stderr
# with exit status 1, info reports a matching contract.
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

"$tavorin" info > "$work/info" || fail "info exited non-zero"
grep -qx "contract version: 30 (expected 30)" "$work/info" || fail "info: $(cat "$work/info")"
grep -qx "checksums: 26 of 26 match" "$work/info" || fail "info: $(cat "$work/info")"
echo "sync commands ok"
