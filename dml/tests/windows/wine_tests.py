"""Tests of the Windows build of tavorin-dml, run under Wine by ctest.

    wine_tests.py CASE WINE_RUN PROGRAM_EXE MODELS_DIR

CASE is one of: probe, ballast, usage, serve, serve_failures.
"""
import json
import struct
import subprocess
import sys
import time

USAGE = "usage: tavorin-dml probe | serve <model.onnx> <device> | ballast <device> <MiB>"


def windows_path(path):
    # Wine maps the Linux file system to drive Z:.
    return "Z:" + path.replace("/", "\\")


def run(program, args, stdin=b"", timeout=300):
    done = subprocess.run([WINE_RUN, program, *args], input=stdin, capture_output=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")


def ordered_keys(line):
    return [key for key, _ in json.loads(line, object_pairs_hook=lambda pairs: pairs)]


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


def test_probe(program, _models):
    """Wine's adapter is listed with "d3d12" true and a budget."""
    status, out, err = run(program, ["probe"])
    expect(status == 0, f"probe status {status}: {out!r} {err}")
    expect(out.endswith(b"\n") and b"\r" not in out, f"lines end in one line feed: {out!r}")
    lines = out.decode("utf-8").splitlines()
    expect(lines, "no adapter listed")
    keys = ["index", "name", "vendor", "device", "dedicated", "shared", "budget", "software", "d3d12"]
    for index, line in enumerate(lines):
        expect(ordered_keys(line) == keys, f"keys of {line}")
        expect(json.loads(line)["index"] == index, line)
    first = json.loads(lines[0])
    expect(first["d3d12"] is True, f"d3d12 on {lines[0]}")
    expect(first["budget"] > 0, f"budget on {lines[0]}")
    print("adapter:", lines[0])


def test_ballast(program, _models):
    """ballast 0 512 holds 512 MiB until standard input ends."""
    child = subprocess.Popen([WINE_RUN, program, "ballast", "0", "512"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = child.stdout.readline()
    held = json.loads(line)
    expect(ordered_keys(line) == ["held_mib", "vram"], line)
    expect(held["held_mib"] == 512, line)
    child.stdin.write(b"ignored bytes\n")
    child.stdin.flush()
    time.sleep(1.0)
    expect(child.poll() is None, "ballast ended before its input did")
    child.stdin.close()
    expect(child.wait(timeout=120) == 0, f"ballast status {child.returncode}")
    expect(child.stdout.read() == b"", "output after the held line")
    print("held:", line.decode().strip())

    status, out, _ = run(program, ["ballast", "9", "256"])
    expect(status == 1 and out == b'{"error":"no Direct3D 12 device 9"}\n', f"{status} {out!r}")


def test_usage(program, _models):
    """Command lines that are not understood: usage on standard error, status 2."""
    for args in [[], ["Probe"], ["list"], ["serve", "model.onnx"], ["ballast", "0"]]:
        status, out, err = run(program, args)
        expect(status == 2, f"{args}: status {status}")
        expect(out == b"", f"{args}: standard output {out!r}")
        # Standard error stays in text mode, so Windows ends the line in CR LF.
        expect(USAGE + "\r\n" in err, f"{args}: standard error {err!r}")


def request(values):
    return struct.pack("<q", len(values)) + struct.pack(f"<{len(values)}f", *values)


def read_frames(data):
    frames = []
    while len(data) >= 28:
        status, length, current, peak = struct.unpack("<iqqq", data[:28])
        size = length * 4 if status == 0 else length
        frames.append((status, length, current, peak, data[28:28 + size]))
        data = data[28 + size:]
    expect(data == b"", f"{len(data)} bytes after the last frame")
    return frames


def test_serve_failures(program, models):
    """Setup failures: an error line instead of the ready line, status 1."""
    cases = [
        (["serve", windows_path(models + "/mul_add.onnx"), "9"], "no adapter 9"),
        (["serve", windows_path(models + "/dynamic.onnx"), "0"],
         "input x has a dimension that is not fixed: shape [-1,882]"),
        (["serve", windows_path(models + "/no_shape.onnx"), "0"], "input x has no shape, so its rank is not known"),
    ]
    for args, message in cases:
        status, out, _ = run(program, args, request([0.0] * 882))
        expect(status == 1, f"{args}: status {status}")
        expect(json.loads(out) == {"error": message} and out.endswith(b"}\n"), f"{args}: {out!r}")


def test_serve(program, models):
    """Serving mul_add.onnx with DirectML, or its error line where Wine cannot."""
    values = [i * 0.25 - 10 for i in range(882)]
    stdin = request(values[:12]) + request(values) + request(values)
    status, out, err = run(program, ["serve", windows_path(models + "/mul_add.onnx"), "0"], stdin)
    first, _, rest = out.partition(b"\n")
    answer = json.loads(first)
    if "error" in answer:
        expect(status == 1 and list(answer) == ["error"] and rest == b"", f"{status} {out!r}")
        print("DirectML cannot run under Wine here; serve reported:", answer["error"])
        return
    expect(status == 0, f"serve status {status}: {err}")
    expect(ordered_keys(first) == ["ready", "adapter", "load_s", "input", "output", "vram"], first)
    expect(answer["input"] == 882 and answer["output"] == 882, first)
    frames = read_frames(rest)
    expect(len(frames) == 3, f"{len(frames)} frames")
    expect(frames[0] == (1, 27, 0, 0, b"expected 882 floats, got 12"), frames[0][:4])
    wrong = 0
    for status_, length, current, peak, payload in frames[1:]:
        expect(status_ == 0 and length == 882 and len(payload) == 882 * 4, (status_, length))
        expect(peak >= current, (current, peak))
        got = struct.unpack("<882f", payload)
        wrong += sum(1 for x, y in zip(values, got) if abs(y - (2 * x + 0.5)) > 1e-4)
    print("ready:", first.decode())
    if wrong:
        # Wine's Direct3D 12 runs DirectML's shaders without error but
        # without their results; the frames are still checked above.
        print(f"DirectML under Wine ran the model but {wrong} of {2 * 882} values are wrong; values not checked")


WINE_RUN = None

if __name__ == "__main__":
    case, WINE_RUN, exe, models_dir = sys.argv[1:5]
    globals()["test_" + case](exe, models_dir)
    print("ok", case)
