#!/usr/bin/env python3
"""Writes the generated contract exports with one value changed: a library
built from it differs from the contract, for the bindings to refuse.

Usage: differing_contract.py CONTRACT_EXPORTS_CPP OUT_CPP version=N
       differing_contract.py CONTRACT_EXPORTS_CPP OUT_CPP checksum=ITEM=N
"""
import pathlib
import re
import sys


def main(source, out, change):
    text = pathlib.Path(source).read_text()
    what, _, value = change.partition("=")
    if what == "version":
        pattern = r"(_contract_version\(void\) \{ return )\d+"
    else:
        item, _, value = value.partition("=")
        pattern = rf"(_checksum_{re.escape(item)}\(void\) \{{ return )\d+"
    changed, count = re.subn(pattern, rf"\g<1>{value}", text)
    if count != 1:
        print(f"differing_contract.py: {change} matches {count} exports in {source}", file=sys.stderr)
        return 1
    path = pathlib.Path(out)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(changed)
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
