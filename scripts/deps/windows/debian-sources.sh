# Debian source packages through apt, without touching the machine's apt
# configuration: a private source list (the machine's own Debian repositories,
# as deb-src) and a private lists directory. apt checks every file it fetches
# against the signed Sources index, so nothing unverified gets built.
# Sourced by sync-deps.sh; every function writes its progress to stderr.

# apt options that point apt at the private configuration in DIR.
debian_sources_apt_options() {
  local dir="$1"
  apt_options=(
    -o Dir::Etc::SourceList=/dev/null
    -o Dir::Etc::SourceParts="$dir/sources.list.d"
    -o Dir::State::Lists="$dir/lists"
    -o Dir::Cache="$dir/cache"
    -o Acquire::IndexTargets::deb::Contents-deb::DefaultEnabled=false
    -qq)
  # As root, apt would download as the _apt user, who cannot write to a
  # directory in root's home.
  if [ "$(id -u)" -eq 0 ]; then apt_options+=(-o APT::Sandbox::User=root); fi
}

# debian_sources_write_list DEST [APT-ETC-DIR]
# The deb-src twin of every enabled deb entry the machine uses (one-line
# sources.list entries and deb822 .sources stanzas alike), into DEST.
# Backports and proposed updates are left out: the machine does not take its
# packages from them by default, so neither do we.
debian_sources_write_list() {
  local dest="$1" etc="${2:-/etc/apt}"
  local skip='-backports(-sloppy)?$|-proposed-updates$'
  mkdir -p "$dest"
  local files=()
  for f in "$etc/sources.list" "$etc"/sources.list.d/*.list; do
    [ -f "$f" ] && files+=("$f")
  done
  if [ "${#files[@]}" -gt 0 ]; then
    awk -v skip="$skip" '
      $1 == "deb" {
        i = 2; opts = ""
        if ($i ~ /^\[/) { while ($i !~ /\]$/) { opts = opts " " $i; i++ } opts = opts " " $i; i++ }
        if ($(i + 1) ~ skip) next
        line = "deb-src" opts
        for (; i <= NF; i++) line = line " " $i
        print line
      }' "${files[@]}" > "$dest/tavorin.list"
  fi
  files=()
  for f in "$etc"/sources.list.d/*.sources; do
    [ -f "$f" ] && files+=("$f")
  done
  if [ "${#files[@]}" -gt 0 ]; then
    awk -v skip="$skip" '
      function flush(   i, k, s, kept) {
        if (started && types ~ /(^|[ \t])deb([ \t]|$)/ && tolower(enabled) !~ /no/) {
          kept = ""
          k = split(suites, s, /[ \t]+/)
          for (i = 1; i <= k; i++) if (s[i] != "" && s[i] !~ skip) kept = kept " " s[i]
          if (kept != "") {
            print "Types: deb-src"
            print "Suites:" kept
            for (i = 1; i <= n; i++) print body[i]
            print ""
          }
        }
        started = 0; n = 0; types = ""; suites = ""; enabled = ""; field = ""
      }
      FNR == 1 { flush() }
      /^#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[^ \t]/ {
        started = 1
        field = tolower(substr($0, 1, index($0, ":") - 1))
        value = substr($0, index($0, ":") + 1)
        if (field == "types") { types = value; next }
        if (field == "suites") { suites = value; next }
        if (field == "enabled") { enabled = value; next }
      }
      field == "types" || field == "suites" || field == "enabled" { next }
      { body[++n] = $0 }
      END { flush() }' "${files[@]}" > "$dest/tavorin.sources"
  fi
  if ! grep -q . "$dest"/tavorin.* 2>/dev/null; then
    echo "windows deps: no enabled deb entry in $etc/sources.list{,.d} to derive deb-src entries from" >&2
    return 1
  fi
}

# Refreshes the private Sources indexes in DIR. Without a network the indexes
# of the last run are used as they are.
debian_sources_update() {
  local dir="$1"
  debian_sources_write_list "$dir/sources.list.d"
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  debian_sources_apt_options "$dir"
  if ! apt-get "${apt_options[@]}" update >&2; then
    if ls "$dir/lists/"*_Sources* >/dev/null 2>&1; then
      echo "windows deps: apt could not refresh the source indexes; using the ones of the last run" >&2
    else
      echo "windows deps: apt could not fetch any source index" >&2
      return 1
    fi
  fi
}

# Prints "SOURCE DSC-FILE SHA256" for the version of each source package apt
# would fetch: the identity of what gets built.
debian_sources_identify() {
  local dir="$1"; shift
  debian_sources_apt_options "$dir"
  local uris
  uris="$(apt-get "${apt_options[@]}" --only-source source --print-uris "$@")" || {
    echo "windows deps: apt knows no source package among: $*" >&2
    return 1
  }
  local pkg line
  for pkg in "$@"; do
    line="$(awk -v p="$pkg" '$2 ~ ("^" p "_[^/]*\\.dsc$") { sub(/^SHA256:/, "", $4); print p, $2, $4; exit }' <<<"$uris")"
    [ -n "$line" ] || { echo "windows deps: no source package $pkg in the indexes" >&2; return 1; }
    echo "$line"
  done
}

# Downloads the source packages into DEST and unpacks each with dpkg-source,
# which applies Debian's patches (security fixes among them), into DEST/PKG.
debian_sources_unpack() {
  local dir="$1" dest="$2"; shift 2
  debian_sources_apt_options "$dir"
  mkdir -p "$dest"
  (cd "$dest" && apt-get "${apt_options[@]}" --only-source source --download-only "$@" >&2) || {
    echo "windows deps: apt could not download the source packages $*" >&2
    return 1
  }
  local pkg dsc
  for pkg in "$@"; do
    dsc="$(ls "$dest/${pkg}_"*.dsc | head -n 1)"
    dpkg-source -x "$dsc" "$dest/$pkg" >&2
  done
}
