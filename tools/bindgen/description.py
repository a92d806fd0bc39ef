"""The interface description documents of a built library, as a model.

The library exports one JSON document per item (`<prefix>_meta_<kind>_...`),
rooted at its one `<prefix>_meta_namespace`, whose "items" name all the others.
This module reads them from the library file, checks them against format 1
and against the library's own function exports, and groups them for the
emitters: free functions, objects with their constructors and methods,
records, errors and callback interfaces.
"""
import json
import re

from elf_exports import SharedLibrary

FORMAT = 1
ROOT_SUFFIX = "_meta_namespace"
SCALARS = {"u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "f32", "f64", "bool"}


class DescriptionError(Exception):
    pass


class Type:
    """One type as the documents write it: a scalar, string, bytes, void, a
    record or error name, optional<T>, sequence<T>, object:X or callback:X."""

    def __init__(self, kind, name=None, inner=None):
        self.kind, self.name, self.inner = kind, name, inner

    def __repr__(self):
        if self.inner is not None:
            return f"{self.kind}<{self.inner!r}>"
        return f"{self.kind}:{self.name}" if self.name else self.kind


def parse_type(text, known_records):
    m = re.fullmatch(r"(optional|sequence)<(.+)>", text)
    if m:
        return Type(m.group(1), inner=parse_type(m.group(2), known_records))
    m = re.fullmatch(r"(object|callback):(\w+)", text)
    if m:
        return Type(m.group(1), name=m.group(2))
    if text in SCALARS or text in ("string", "bytes", "void"):
        return Type(text)
    if text in known_records:
        return Type("record", name=text)
    raise DescriptionError(f"unknown type {text!r}")


class Interface:
    def __init__(self, library_path):
        self.library = SharedLibrary(library_path)
        roots = [s for s in self.library.symbols if s.endswith(ROOT_SUFFIX)]
        if len(roots) != 1:
            raise DescriptionError(f"{self.library.path} exports {len(roots)} namespace documents, not one")
        self.root = self._document(roots[0], "namespace")
        for key in ("contract_version", "contract_version_symbol", "buffer_functions", "future_families", "items"):
            if key not in self.root:
                raise DescriptionError(f"the namespace document of {self.library.path} has no {key!r}")
        self.documents = [self._document(symbol) for symbol in self.root["items"]]
        by_kind = {}
        for d in self.documents:
            by_kind.setdefault(d["kind"], []).append(d)
        self.records = by_kind.get("record", [])
        self.errors = by_kind.get("error", [])
        self.callbacks = by_kind.get("callback_interface", [])
        self.functions = by_kind.get("function", [])
        value_names = {d["name"] for d in self.records + self.errors}
        self.objects = []
        for obj in by_kind.get("object", []):
            calls = {(d["kind"], d["name"]): d for d in by_kind.get("constructor", []) + by_kind.get("method", [])
                     if d["object"] == obj["name"]}
            obj["constructor_documents"] = [self._call(calls, "constructor", n, obj) for n in obj["constructors"]]
            obj["method_documents"] = [self._call(calls, "method", n, obj) for n in obj["methods"]]
            self.objects.append(obj)
        self._parse_types(value_names)
        self._check_symbols()

    @property
    def name(self):
        return self.root["name"]

    def family(self, name):
        """The four future functions of a result family, by operation."""
        families = self.root["future_families"]
        if name not in families:
            raise DescriptionError(f"the namespace lists no future family {name!r}")
        return families[name]

    def calls(self):
        """Every function, constructor and method document."""
        out = list(self.functions)
        for obj in self.objects:
            out += obj["constructor_documents"] + obj["method_documents"]
        return out

    def _document(self, symbol, kind=None):
        try:
            d = json.loads(self.library.c_string(symbol))
        except ValueError as error:
            raise DescriptionError(f"{symbol} is not JSON: {error}")
        if d.get("format") != FORMAT:
            raise DescriptionError(f"{symbol} has format {d.get('format')!r}; this generator reads format {FORMAT}")
        if kind and d.get("kind") != kind:
            raise DescriptionError(f"{symbol} is a {d.get('kind')!r} document, not {kind!r}")
        return d

    def _call(self, calls, kind, name, obj):
        if (kind, name) not in calls:
            raise DescriptionError(f"{obj['name']} lists {kind} {name!r}, which no document describes")
        return calls[(kind, name)]

    def _parse_types(self, value_names):
        for d in self.calls():
            for a in d["arguments"]:
                a["parsed"] = parse_type(a["type"], value_names)
            d["parsed_returns"] = parse_type(d["returns"], value_names)
        for r in self.records:
            for f in r["fields"]:
                f["parsed"] = parse_type(f["type"], value_names)
        for e in self.errors:
            for v in e["variants"]:
                for f in v["fields"]:
                    f["parsed"] = parse_type(f["type"], value_names)
        for cb in self.callbacks:
            slots = sorted(m["slot"] for m in cb["methods"])
            if slots != list(range(2, 2 + len(slots))):
                raise DescriptionError(f"{cb['name']}'s methods take slots {slots}, not 2 onwards without gaps")
            for m in cb["methods"]:
                for a in m["arguments"]:
                    a["parsed"] = parse_type(a["type"], value_names)
                m["parsed_returns"] = parse_type(m["returns"], value_names)

    def _check_symbols(self):
        """Every function a document names must be exported by the library."""
        named = [self.root["contract_version_symbol"], *self.root["buffer_functions"].values()]
        for family in self.root["future_families"].values():
            named += family.values()
        for d in self.documents:
            for key in ("symbol", "checksum_symbol", "clone_symbol", "free_symbol", "vtable_symbol"):
                if key in d:
                    named.append(d[key])
            for m in d.get("methods", []) if d["kind"] == "callback_interface" else []:
                named.append(m["checksum_symbol"])
        exported = self.library.functions()
        missing = sorted(set(named) - exported)
        if missing:
            raise DescriptionError(f"{self.library.path} does not export {', '.join(missing)}")
