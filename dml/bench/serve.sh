#!/usr/bin/env bash
# Requests per second through `tavorin-dml serve` against the same model run
# in a loop in-process with ONNX Runtime directly, measured in the same run.
# First the tiny Mul/Add model (a few microseconds per run, so its ratio
# shows the fixed cost of one request/response round trip over the pipes),
# then the benchmark model (about a millisecond per run); its ratio is last.
#   dml/bench/serve.sh BUILD_DIR [ROUNDS] [SECONDS_PER_PHASE]
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
bench="$build/dml/bench/tavorin-dml-serve-bench"
program="$build/dml/tavorin-dml"
models="$build/dml/models"
echo "-- round-trip cost: mul_add.onnx"
"$bench" "$program" "$models/mul_add.onnx" "${2:-4}" "${3:-1}"
echo "-- bench_conv.onnx"
"$bench" "$program" "$models/bench_conv.onnx" "${2:-4}" "${3:-1}"
