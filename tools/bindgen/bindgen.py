#!/usr/bin/env python3
"""Generates the JVM host's Java bindings (over JNA) from a built library.

Usage: bindgen.py LIBRARY OUT_DIR [--package NAME]

Reads the interface description documents that LIBRARY exports (never the
contract's source), checks them, and writes the bindings' Java sources into
OUT_DIR/<package path>/, plus OUT_DIR/sources.txt listing them for javac
and OUT_DIR/digest.txt, which changes exactly when one of them does.
The runtime part (runtime/*.java: buffers, encoding, handles, futures, the
callback side, loading) is copied with the package filled in; everything
specific to the interface is generated. Files whose content would not change
are left alone, and files of an earlier run that are no longer generated are
removed, so a build reruns javac only when the bindings changed.
"""
import argparse
import hashlib
import pathlib
import sys

import emit_callbacks
import emit_exports
import emit_objects
import emit_values
from description import DescriptionError, Interface
from java_source import JavaFile

RUNTIME = pathlib.Path(__file__).resolve().parent / "runtime"


def generate(interface, package, source):
    prop = interface.name.replace("_", ".") + ".library"
    files = [emit_values.record(package, source, d) for d in interface.records]
    files += [emit_values.error(package, source, d) for d in interface.errors]
    files += [emit_objects.object_class(package, source, d) for d in interface.objects]
    files.append(emit_objects.namespace_class(package, source, interface, prop))
    for cb in interface.callbacks:
        files += [emit_callbacks.interface(package, source, cb), emit_callbacks.table(package, source, cb)]
    files += [emit_exports.exports(package, source, interface, prop), emit_exports.contract(package, source, interface),
              emit_exports.futures(package, source, interface)]
    for template in sorted(RUNTIME.glob("*.java")):
        f = JavaFile(package, template.stem, source)
        f.text = (f"// Copied by tools/bindgen from its runtime/{template.name}; do not edit.\n"
                  + template.read_text().replace("@PACKAGE@", package))
        files.append(f)
    return files


def write_if_changed(path, text):
    if not path.exists() or path.read_text() != text:
        path.write_text(text)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("library")
    parser.add_argument("out_dir")
    parser.add_argument("--package", default="com.tavorin.sync")
    args = parser.parse_args()
    try:
        interface = Interface(args.library)
        files = generate(interface, args.package, pathlib.Path(args.library).name)
    except (DescriptionError, ValueError) as error:
        print(f"bindgen: {error}", file=sys.stderr)
        return 1
    out = pathlib.Path(args.out_dir)
    package_dir = out.joinpath(*args.package.split("."))
    package_dir.mkdir(parents=True, exist_ok=True)
    written = []
    for f in files:
        path = package_dir / f"{f.name}.java"
        write_if_changed(path, f.text)
        written.append(path)
    for stale in set(package_dir.glob("*.java")) - set(written):
        stale.unlink()
    write_if_changed(out / "sources.txt", "".join(f"{p}\n" for p in sorted(written)))
    digest = hashlib.sha256("".join(f"{f.name}\0{f.text}\0" for f in sorted(files, key=lambda f: f.name)).encode())
    write_if_changed(out / "digest.txt", digest.hexdigest() + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
