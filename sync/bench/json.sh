#!/usr/bin/env bash
# The wire JSON of a catalog answer of 1,000 entries: the direct writer and
# the tree-free reader against the document-tree reference they replaced,
# measured in the same run (sync/bench/json_bench.cpp). The end-to-end
# figure for the same catalog is catalog.sh's.
# Usage: sync/bench/json.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?build dir}" && pwd)"
"$build/sync/bench/tavorin-json-bench" 1000 200
