#!/usr/bin/env bash
# The private deb-src list of the Windows dependency step, derived from apt
# configurations of both formats: every enabled deb entry gets its deb-src
# twin with its options and keys, backports and disabled or source-only
# entries do not, and a machine without any deb entry is an error.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
source "$top/scripts/deps/windows/debian-sources.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# check NAME: compares what $work/NAME/etc gives with $work/NAME/expected.
check() {
  local name="$1"
  debian_sources_write_list "$work/$name/out" "$work/$name/etc"
  if diff -u "$work/$name/expected" <(cat "$work/$name/out"/tavorin.* 2>/dev/null); then
    echo "ok: $name"
  else
    echo "FAILED: $name"
    failures=$((failures + 1))
  fi
}

mkdir -p "$work/one-line/etc/sources.list.d"
cat > "$work/one-line/etc/sources.list" <<'EOF'
# deb http://mirror.test/debian bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/test.gpg] http://mirror.test/debian bookworm main contrib
deb http://mirror.test/debian bookworm-backports main
deb-src http://mirror.test/debian bookworm main
EOF
cat > "$work/one-line/etc/sources.list.d/security.list" <<'EOF'
deb http://mirror.test/debian-security bookworm-security main
EOF
cat > "$work/one-line/expected" <<'EOF'
deb-src [arch=amd64 signed-by=/usr/share/keyrings/test.gpg] http://mirror.test/debian bookworm main contrib
deb-src http://mirror.test/debian-security bookworm-security main
EOF
check one-line

mkdir -p "$work/deb822/etc/sources.list.d"
cat > "$work/deb822/etc/sources.list.d/debian.sources" <<'EOF'
# the main archive
Types: deb deb-src
URIs: http://mirror.test/debian
Suites: bookworm bookworm-updates bookworm-backports
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NlOMO
 -----END PGP PUBLIC KEY BLOCK-----

Types: deb
URIs: http://mirror.test/off
Suites: bookworm
Components: main
Enabled: no
EOF
cat > "$work/deb822/etc/sources.list.d/extra.sources" <<'EOF'
Types: deb-src
URIs: http://mirror.test/sources-only
Suites: bookworm
Components: main

Types: deb
URIs: http://mirror.test/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/test.gpg
EOF
cat > "$work/deb822/expected" <<'EOF'
Types: deb-src
Suites: bookworm bookworm-updates
URIs: http://mirror.test/debian
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NlOMO
 -----END PGP PUBLIC KEY BLOCK-----

Types: deb-src
Suites: bookworm-security
URIs: http://mirror.test/debian-security
Components: main
Signed-By: /usr/share/keyrings/test.gpg

EOF
check deb822

mkdir -p "$work/none/etc/sources.list.d"
echo 'deb-src http://mirror.test/debian bookworm main' > "$work/none/etc/sources.list"
if debian_sources_write_list "$work/none/out" "$work/none/etc" 2>/dev/null; then
  echo "FAILED: none (a list without deb entries was accepted)"
  failures=$((failures + 1))
else
  echo "ok: none"
fi

[ "$failures" -eq 0 ]
