#!/usr/bin/env python3
"""Checks that the public C headers declare exactly the generated export list.

Usage: check_headers.py INCLUDE_DIR EXPORTS_TXT

The headers are run through the C preprocessor with the export macro made
visible, so declarations that other macros produce count too.
"""
import pathlib
import re
import subprocess
import sys

MARK = "TAVORIN_DECLARED_EXPORT"


def declared(include: pathlib.Path) -> set:
    headers = sorted(include.glob("tavorin_sync/*.h"))
    source = "".join(f'#include "{h.relative_to(include)}"\n' for h in headers)
    text = subprocess.run(
        ["cc", "-E", "-P", f"-I{include}", f"-DTAVORIN_SYNC_EXPORT={MARK}", "-x", "c", "-"],
        input=source, capture_output=True, text=True, check=True).stdout
    names = set()
    for decl in text.split(";"):
        if MARK not in decl:
            continue
        decl = decl.split(MARK, 1)[1]
        # The declared name: the identifier before the parameter list or array brackets.
        m = re.search(r"(\w+)\s*(\(|\[)", decl)
        if m:
            names.add(m.group(1))
    return names


def main(include, exports) -> int:
    expected = set(pathlib.Path(exports).read_text().split())
    found = declared(pathlib.Path(include))
    missing, extra = sorted(expected - found), sorted(found - expected)
    for name in missing:
        print(f"exported but not declared in a public header: {name}")
    for name in extra:
        print(f"declared in a public header but not exported: {name}")
    if missing or extra:
        return 1
    print(f"{len(found)} declarations match the export list")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
