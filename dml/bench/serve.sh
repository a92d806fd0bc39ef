#!/usr/bin/env bash
# Requests per second through `tavorin-dml serve` against the same model run
# in a loop in-process with ONNX Runtime directly, measured in the same run.
# First the tiny Mul/Add model (a few microseconds per run, so its ratio
# shows the fixed cost of one request/response round trip over the pipes),
# then the benchmark model (a few milliseconds per run); its ratio is last.
#   dml/bench/serve.sh BUILD_DIR [ROUNDS] [REQUESTS_PER_ROUND]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
bench="$build/dml/bench/tavorin-dml-serve-bench"
program="$build/dml/tavorin-dml"
models="$build/dml/models"
echo "-- round-trip cost: mul_add.onnx"
"$bench" "$program" "$models/mul_add.onnx" "${2:-10}" 1000
echo "-- bench_conv.onnx"
"$bench" "$program" "$models/bench_conv.onnx" "${2:-10}" "${3:-50}"
