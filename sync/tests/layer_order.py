#!/usr/bin/env python3
"""Checks that the sync library's layers use each other only downwards.

Usage: layer_order.py SYNC_DIR

Every #include "..." of the sync tree is read. An include names its layer by
its first path part ("net/endpoint.h" is in net); the public headers are
"tavorin_sync/...". The check fails, listing each offence, when
  - an include climbs with "..",
  - a file includes a layer that its own layer may not use,
  - two modules of one layer (x.h and x.cpp are one module) include each
    other, directly or round a longer loop.
"""
import pathlib
import re
import sys
from collections import defaultdict

# What each layer may include besides itself, lowest first. Tests, fuzz
# targets and benchmarks of a layer may also use the test kit and the sample
# service.
ALLOWED = {
    "base": set(),
    "port": {"base"},
    "runtime": {"port", "base"},
    "net": {"runtime", "port", "base"},
    "lib": {"net", "runtime", "port", "base"},
    # The service link reports failures as the node's SyncError.
    "service": {"lib", "net", "runtime", "port", "base"},
    "binding": {"tavorin_sync", "lib", "service", "net", "runtime", "port", "base"},
    "tavorin_sync": set(),
    "relay": {"net", "runtime", "port", "base"},
    "sample": {"net", "runtime", "port", "base"},
    "testkit": {"tavorin_sync", "net", "runtime", "port", "base"},
}
TEST_EXTRAS = {"testkit", "sample"}
# The relay's tests and demo run sync nodes through it.
LAYER_TEST_EXTRAS = {"relay": {"lib"}}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(path: pathlib.Path, sync: pathlib.Path):
    """The layer a file belongs to, and whether it is test code."""
    parts = path.relative_to(sync).parts
    if parts[0] == "src":
        layer, rest = parts[1], parts[2:]
    elif parts[0] == "include":
        layer, rest = "tavorin_sync", parts[2:]
    else:
        layer, rest = parts[0], parts[1:]
    is_test = any(p in ("tests", "fuzz", "bench", "testing", "demo") for p in rest[:-1])
    return layer, is_test


def module_of(path: pathlib.Path):
    return path.with_suffix("")


def main(sync: pathlib.Path) -> int:
    problems = []
    files = [p for p in sync.rglob("*") if p.suffix in (".h", ".cpp") and "corpus" not in p.parts]
    modules = defaultdict(set)  # module -> modules it includes, within one layer
    header_module = {}
    for p in files:
        layer, _ = layer_of(p, sync)
        rel = p.relative_to(sync / "src") if p.parts[len(sync.parts)] == "src" else None
        if rel is not None and p.suffix == ".h":
            header_module[str(rel)] = module_of(p)
    for p in files:
        layer, is_test = layer_of(p, sync)
        if layer not in ALLOWED:
            continue
        allowed = ALLOWED[layer] | {layer} | ((TEST_EXTRAS | LAYER_TEST_EXTRAS.get(layer, set())) if is_test else set())
        for inc in INCLUDE.findall(p.read_text(errors="replace")):
            if ".." in pathlib.PurePosixPath(inc).parts:
                problems.append(f"{p.relative_to(sync)}: climbs with '..': {inc}")
                continue
            first = inc.split("/")[0]
            if "/" not in inc or first not in ALLOWED:
                continue  # a header beside the file, or a third-party one
            if first not in allowed:
                problems.append(f"{p.relative_to(sync)}: layer {layer} may not include {inc}")
            if first == layer and not is_test and inc in header_module:
                target = header_module[inc]
                if target != module_of(p):
                    modules[module_of(p)].add(target)

    # Loops between modules of one layer.
    index, low, stack, on_stack, counter = {}, {}, [], set(), [0]

    def visit(m):
        index[m] = low[m] = counter[0]
        counter[0] += 1
        stack.append(m)
        on_stack.add(m)
        for n in modules.get(m, ()):
            if n not in index:
                visit(n)
                low[m] = min(low[m], low[n])
            elif n in on_stack:
                low[m] = min(low[m], index[n])
        if low[m] == index[m]:
            loop = []
            while True:
                n = stack.pop()
                on_stack.discard(n)
                loop.append(n)
                if n == m:
                    break
            if len(loop) > 1:
                names = sorted(str(n.relative_to(sync)) for n in loop)
                problems.append("modules that include each other: " + ", ".join(names))

    sys.setrecursionlimit(10000)
    for m in list(modules):
        if m not in index:
            visit(m)

    for line in problems:
        print(line)
    if problems:
        print(f"{len(problems)} problem(s)")
        return 1
    print("layers in order")
    return 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1]).resolve()))
