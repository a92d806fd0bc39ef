#!/usr/bin/env bash
# tavorin-dml: list the adapters, then serve a generated model for a few
# requests the way the host does (binary frames on standard input/output).
set -euo pipefail
build="$(cd "$1" && pwd)"
program="$build/dml/tavorin-dml"
model="$build/dml/models/mul_add.onnx"

echo "\$ tavorin-dml probe"
"$program" probe

echo
echo "\$ tavorin-dml serve mul_add.onnx 0   (y = 2x + 0.5 over 882 floats; three requests, one of the wrong size)"
/usr/bin/python3 - "$program" "$model" <<'PY'
import struct, subprocess, sys

program, model = sys.argv[1:3]
child = subprocess.Popen([program, "serve", model, "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
print("ready line:", child.stdout.readline().decode().strip())

def request(values):
    child.stdin.write(struct.pack("<q", len(values)) + struct.pack(f"<{len(values)}f", *values))
    child.stdin.flush()
    status, length, current, peak = struct.unpack("<iqqq", child.stdout.read(28))
    if status == 0:
        out = struct.unpack(f"<{length}f", child.stdout.read(4 * length))
        print(f"  {len(values)} floats from {values[0]} -> success, {length} floats: "
              f"{out[0]}, {out[1]}, ... {out[-1]} (vram now {current}, peak {peak})")
    else:
        print(f"  {len(values)} floats -> failure: {child.stdout.read(length).decode()}")

request([float(i) for i in range(882)])
request([1.0] * 12)
request([-0.25 * i for i in range(882)])
child.stdin.close()
print("exit status after closing standard input:", child.wait())
PY

echo
echo "\$ tavorin-dml ballast 0 1000 < /dev/null   (whole 256 MiB blocks, released at end of input)"
"$program" ballast 0 1000 < /dev/null
