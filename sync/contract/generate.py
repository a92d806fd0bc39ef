#!/usr/bin/env python3
"""Generates everything of the sync library's contract from interface.json.

Usage: generate.py INTERFACE_JSON OUT_DIR

interface.json is the one source of the exported interface: its version,
every function, object, record, error and callback interface with their
checksums and documentation, the buffer functions and the future families.
From it come, in OUT_DIR:
  interface_description.cpp  the tavorin_sync_meta_* documents, one JSON text each
  contract_exports.cpp       ffi_tavorin_sync_contract_version and the checksums
  exports.txt                every symbol the library exports, one per line
  exports.def                the same for the Windows linker (DATA for documents)
  sync_contract.h            the version and checksums a host carries, as C++ constants
Files whose content would not change are left alone, so builds stay quiet.
"""
import json
import pathlib
import sys
from collections import OrderedDict

PREFIX = "tavorin_sync"
FUTURE_OPERATIONS = ("poll", "complete", "cancel", "free")


def lower(name):
    return name.lower()


def call_document(kind, call, obj=None):
    """The description document of a function, constructor or method."""
    item = f"{kind if kind != 'function' else 'func'}_{lower(obj) + '_' if obj else ''}{call['name']}"
    d = OrderedDict()
    d["format"] = 1
    d["kind"] = kind
    if obj:
        d["object"] = obj
    d["name"] = call["name"]
    d["symbol"] = f"{PREFIX}_fn_{item}"
    d["checksum_symbol"] = f"{PREFIX}_checksum_{item}"
    d["checksum"] = call["checksum"]
    d["async"] = call["async"]
    if "future" in call:
        d["future"] = call["future"]
    for key in ("arguments", "returns", "throws", "doc"):
        d[key] = call[key]
    return item, d


def documents(src):
    """Every description document, by symbol, in the namespace's order."""
    docs = OrderedDict()
    calls = []  # (checksum item, checksum) of every call the host makes

    def add(kind, name, body):
        symbol = f"{PREFIX}_meta_{kind}_{name}"
        docs[symbol] = body
        return symbol

    for fn in src["functions"]:
        item, d = call_document("function", fn)
        add("func", fn["name"], d)
        calls.append((item, fn["checksum"]))
    objects = []
    for obj in src["objects"]:
        for kind, key in (("constructor", "constructors"), ("method", "methods")):
            for call in obj[key]:
                item, d = call_document(kind, call, obj["name"])
                add(kind, f"{lower(obj['name'])}_{call['name']}", d)
                calls.append((item, call["checksum"]))
        objects.append(obj)
    for obj in objects:
        d = OrderedDict(format=1, kind="object", name=obj["name"])
        d["constructors"] = [c["name"] for c in obj["constructors"]]
        d["methods"] = [m["name"] for m in obj["methods"]]
        d["clone_symbol"] = f"{PREFIX}_fn_clone_{lower(obj['name'])}"
        d["free_symbol"] = f"{PREFIX}_fn_free_{lower(obj['name'])}"
        d["doc"] = obj["doc"]
        add("object", lower(obj["name"]), d)
    for kind, key in (("record", "records"), ("error", "errors")):
        for item in src[key]:
            d = OrderedDict(format=1, kind=kind)
            d.update(item)
            add(kind, lower(item["name"]), d)
    for cb in src["callback_interfaces"]:
        name = lower(cb["name"])
        d = OrderedDict(format=1, kind="callback_interface", name=cb["name"])
        d["vtable_symbol"] = f"{PREFIX}_fn_init_callback_vtable_{name}"
        d["clone_symbol"] = f"{PREFIX}_fn_clone_{name}"
        d["free_symbol"] = f"{PREFIX}_fn_free_{name}"
        methods = []
        for m in cb["methods"]:
            md = OrderedDict()
            for key in ("name", "slot", "arguments", "returns"):
                md[key] = m[key]
            md["checksum_symbol"] = f"{PREFIX}_checksum_method_{name}_{m['name']}"
            md["checksum"] = m["checksum"]
            md["doc"] = m["doc"]
            methods.append(md)
            calls.append((f"method_{name}_{m['name']}", m["checksum"]))
        d["methods"] = methods
        d["doc"] = cb["doc"]
        add("callback", name, d)

    # Objects after their calls in the namespace's list, as hosts read it.
    ordered = [s for s in docs if "_meta_object_" not in s and "_meta_record_" not in s
               and "_meta_error_" not in s and "_meta_callback_" not in s]
    ordered += [s for s in docs if s not in ordered]
    ns = OrderedDict(format=1, kind="namespace", name=src["namespace"])
    ns["contract_version"] = src["contract_version"]
    ns["contract_version_symbol"] = f"ffi_{PREFIX}_contract_version"
    # The functions every call leans on, by role, so that a binding generator
    # takes their symbols from here rather than from a naming rule.
    ns["buffer_functions"] = OrderedDict(
        (b, f"ffi_{PREFIX}_buffer_{b}") for b in src["buffer_functions"])
    ns["future_families"] = OrderedDict(
        (fam, OrderedDict((op, f"ffi_{PREFIX}_future_{op}_{fam}") for op in FUTURE_OPERATIONS))
        for fam in src["future_families"])
    ns["items"] = ordered
    ns["doc"] = src["doc"]
    all_docs = OrderedDict([(f"{PREFIX}_meta_namespace", ns)])
    all_docs.update(docs)
    return all_docs, sorted(calls)


def exported_functions(docs):
    """Every function the library exports: each one a document names, and
    the callback interfaces' methods."""
    ns = docs[f"{PREFIX}_meta_namespace"]
    names = list(ns["buffer_functions"].values())
    names.append(ns["contract_version_symbol"])
    for family in ns["future_families"].values():
        names += family.values()
    for d in docs.values():
        for key in ("symbol", "checksum_symbol", "clone_symbol", "free_symbol", "vtable_symbol"):
            if key in d:
                names.append(d[key])
        if d["kind"] == "callback_interface":
            for m in d["methods"]:
                names.append(f"{PREFIX}_fn_method_{lower(d['name'])}_{m['name']}")
                names.append(m["checksum_symbol"])
    return sorted(set(names))


def c_string(text):
    # A raw string literal cannot hold its own delimiter.
    assert ')json"' not in text
    return f'R"json({text})json"'


def write(path, text):
    if path.exists() and path.read_text() == text:
        return
    path.write_text(text)


def main(interface, out):
    src = json.loads(interface.read_text(), object_pairs_hook=OrderedDict)
    docs, calls = documents(src)
    functions = exported_functions(docs)
    out.mkdir(parents=True, exist_ok=True)
    banner = f"// Generated from {interface.name} by {pathlib.Path(__file__).name}; do not edit.\n"

    text = banner + '#include "tavorin_sync/tavorin_sync.h"\n\n'
    for symbol, d in docs.items():
        text += f"extern const char {symbol}[] = {c_string(json.dumps(d, indent=1, ensure_ascii=False))};\n\n"
    write(out / "interface_description.cpp", text)

    text = banner + '#include "tavorin_sync/tavorin_sync.h"\n\n'
    text += f"uint32_t ffi_{PREFIX}_contract_version(void) {{ return {src['contract_version']}; }}\n\n"
    for item, value in calls:
        text += f"uint16_t {PREFIX}_checksum_{item}(void) {{ return {value}; }}\n"
    write(out / "contract_exports.cpp", text)

    exports = sorted(functions + list(docs))
    write(out / "exports.txt", "\n".join(exports) + "\n")
    write(out / "exports.def", "EXPORTS\n" + "".join(
        f"  {name}{' DATA' if name in docs else ''}\n" for name in exports))

    text = banner + "// The contract a host was built against: the version and one checksum per call.\n"
    text += "#pragma once\n\n#include <cstdint>\n\nnamespace tavorin::contract {\n\n"
    text += f"inline constexpr uint32_t kSyncContractVersion = {src['contract_version']};\n\n"
    text += "struct ExpectedChecksum {\n  const char* item;  // the export is tavorin_sync_checksum_<item>\n"
    text += "  uint16_t value;\n};\n\ninline constexpr ExpectedChecksum kSyncChecksums[] = {\n"
    for item, value in calls:
        text += f'    {{"{item}", {value}}},\n'
    text += "};\n\n}  // namespace tavorin::contract\n"
    write(out / "sync_contract.h", text)
    return 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])))
