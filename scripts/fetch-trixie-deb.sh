#!/usr/bin/env bash
# fetch-trixie-deb.sh PACKAGE DEST
# Downloads one package of Debian 13 ("trixie") through the mirror this machine
# already uses, with a private package list and cache (nothing of Debian 13 is
# installed into the system), and unpacks it into DEST with dpkg-deb -x.
# The .deb is kept in third_party/debs/ so that later runs need no network.
set -euo pipefail
pkg="$1"
dest="$2"
top="$(cd "$(dirname "$0")/.." && pwd)"
work="$top/third_party/trixie-apt"
debs="$top/third_party/debs"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$debs" "$dest"

deb="$(ls "$debs/${pkg}_"*.deb 2>/dev/null | head -n 1 || true)"
if [ -z "$deb" ]; then
  mirror="$(grep -h -o -m 1 -E '^URIs: *[^ ]+' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1 | awk '{print $2}')"
  if [ -z "$mirror" ]; then
    mirror="$(grep -h -o -m 1 -E '^deb +[^ ]+' /etc/apt/sources.list 2>/dev/null | head -n 1 | awk '{print $2}')"
  fi
  [ -n "$mirror" ] || { echo "fetch-trixie-deb: no Debian mirror configured" >&2; exit 1; }
  echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main" > "$work/sources.list"
  apt_opts=(-o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
            -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache"
            -o Acquire::IndexTargets::deb::Contents-deb::DefaultEnabled=false
            -o APT::Sandbox::User=root -qq)
  apt-get "${apt_opts[@]}" update
  (cd "$debs" && apt-get "${apt_opts[@]}" download "$pkg")
  deb="$(ls "$debs/${pkg}_"*.deb | head -n 1)"
fi
dpkg-deb -x "$deb" "$dest"
