"""The Java side of each call: arguments lowered to what the export takes,
the export called, and its result (or future) lifted back.

How a value crosses at the C level (format 1 of the documents): scalars as
C integers of their width (bool as i8), object and callback arguments as u64
handles, top-level strings as a buffer of raw UTF-8, every other value
serialised into one buffer. A synchronous export takes a status pointer
last; an asynchronous one returns a u64 future handle of its result family.
"""
from java_source import Codec, camel, java_type, javadoc

BUFFER = "CTypes.SyncBuffer.ByValue"
# What JNA passes for each scalar at the C level.
NATIVE_SCALAR = {"bool": "byte", "u8": "byte", "i8": "byte", "u16": "short", "i16": "short", "u32": "int",
                 "i32": "int", "u64": "long", "i64": "long", "f32": "float", "f64": "double"}
# Java's own type for each future family's completed value.
FAMILY_VALUE = {"u8": "Byte", "i8": "Byte", "u16": "Short", "i16": "Short", "u32": "Integer", "i32": "Integer",
                "u64": "Long", "i64": "Long", "f32": "Float", "f64": "Double", "buffer": BUFFER, "void": "Void"}


def native_type(t):
    """The JNA type of a value of type t at the C level."""
    if t.kind in NATIVE_SCALAR:
        return NATIVE_SCALAR[t.kind]
    if t.kind in ("object", "callback"):
        return "long"
    if t.kind == "void":
        return "void"
    return BUFFER


def family_of(t):
    """The future family the result type t comes back in."""
    if t.kind in NATIVE_SCALAR:
        return "i8" if t.kind == "bool" else t.kind
    if t.kind == "object":
        return "u64"
    if t.kind == "void":
        return "void"
    return "buffer"


def lower_scalar(t, value):
    """A Java value of scalar type t as the export takes it."""
    if t.kind == "bool":
        return f"(byte) ({value} ? 1 : 0)"
    if t.kind == "u8":
        return f"(byte) Values.unsigned({value}, 8)"
    if t.kind == "u16":
        return f"(short) Values.unsigned({value}, 16)"
    if t.kind == "u32":
        return f"(int) Values.unsigned({value}, 32)"
    return value


def lift_scalar(t, value):
    """A C-level scalar of type t as its Java value."""
    if t.kind == "bool":
        return f"Values.bool({value})"
    if t.kind == "u8":
        return f"Byte.toUnsignedInt({value})"
    if t.kind == "u16":
        return f"Short.toUnsignedInt({value})"
    if t.kind == "u32":
        return f"Integer.toUnsignedLong({value})"
    return value


def lift_value(t, value):
    """An expression turning the export's result `value` into the Java result."""
    if t.kind in NATIVE_SCALAR:
        return lift_scalar(t, value)
    if t.kind == "object":
        return f"new {t.name}({value})"
    if t.kind == "string":
        return f"Values.liftRawString({value})"
    return f"Values.lift({value}, {Codec().read_ref(t)})"


class Call:
    """One function, constructor or method document, ready to emit."""

    def __init__(self, doc, self_handle=None):
        self.doc = doc
        self.self_handle = self_handle  # the Java expression of the ObjectHandle called, for methods
        self.args = doc["arguments"]
        self.returns = doc["parsed_returns"]
        self.declared = doc["throws"]
        if doc["async"] and family_of(self.returns) != doc["future"]:
            raise ValueError(f"{doc['symbol']} returns {doc['returns']} in family {doc['future']!r}")

    def native_declaration(self):
        """The export as a JNA direct-mapped method of Exports."""
        params = (["long self"] if self.self_handle else []) + [
            f"{native_type(a['parsed'])} {a['name']}" for a in self.args]
        if self.doc["async"]:
            result = "long"
        else:
            params.append("CTypes.CallStatus status")
            result = native_type(self.returns)
        return f"  static native {result} {self.doc['symbol']}({', '.join(params)});\n"

    def java_result(self):
        if self.doc["async"]:
            return f"CompletableFuture<{java_type(self.returns, boxed=True)}>"
        return java_type(self.returns)

    def signature(self, name, modifiers):
        params = ", ".join(f"{java_type(a['parsed'])} {camel(a['name'])}" for a in self.args)
        throws = f" throws {self.declared}" if self.declared and not self.doc["async"] else ""
        return f"  {modifiers} {self.java_result()} {name}({params}){throws} {{\n"

    def javadoc(self):
        extra = []
        if self.doc["async"]:
            failure = f" The future fails with {self.declared}." if self.declared else ""
            extra.append(f"Asynchronous: returns at once; the work runs in the library.{failure} Cancelling the "
                         "future stops the waiting, not the work.")
        return javadoc(self.doc.get("doc", ""), "  ", extra)

    def body(self):
        codec = Codec()
        pre, inside, passed = [], [], []
        if self.self_handle:
            inside.append(f"      long self = args.self({self.self_handle});\n")
            passed.append("self")
        for a in self.args:
            n, t = camel(a["name"]), a["parsed"]
            if t.kind == "string":
                pre.append(f"    byte[] {n}Bytes = Values.rawString({n}, \"{n}\");\n")
                inside.append(f"      {BUFFER} {n}Buffer = args.buffer({n}Bytes);\n")
                passed.append(f"{n}Buffer")
            elif t.kind == "callback":
                inside.append(f"      long {n}Handle = args.hostObject({t.name}Table.OBJECTS, {n});\n")
                passed.append(f"{n}Handle")
            elif t.kind == "object":
                inside.append(f"      long {n}Handle = args.self(Objects.requireNonNull({n}, \"{n}\").handle);\n")
                passed.append(f"{n}Handle")
            elif t.kind in NATIVE_SCALAR:
                passed.append(lower_scalar(t, n))
            else:
                pre.append(f"    Objects.requireNonNull({n}, \"{n}\");\n")
                pre.append(f"    byte[] {n}Bytes = Values.encode(w -> {codec.write(t, 'w', n)});\n")
                inside.append(f"      {BUFFER} {n}Buffer = args.buffer({n}Bytes);\n")
                passed.append(f"{n}Buffer")
        return self._async(pre, inside, passed) if self.doc["async"] else self._sync(pre, inside, passed)

    def _sync(self, pre, inside, passed):
        out = "".join(pre) + "    CTypes.CallStatus status = new CTypes.CallStatus();\n"
        void = self.returns.kind == "void"
        if not void:
            out += f"    {native_type(self.returns)} result;\n"
        out += "    try (Arguments args = new Arguments()) {\n" + "".join(inside) + "      args.handOver();\n"
        call = f"Exports.{self.doc['symbol']}({', '.join(passed + ['status'])})"
        out += f"      {call};\n" if void else f"      result = {call};\n"
        out += "    }\n"
        out += f"    Status.check(status, {self.declared}::read);\n" if self.declared else "    Status.check(status);\n"
        if not void:
            out += f"    return {lift_value(self.returns, 'result')};\n"
        return out + "  }\n"

    def _async(self, pre, inside, passed):
        family = self.doc["future"]
        value = "value"
        lift = "nothing -> null" if self.returns.kind == "void" else f"value -> {lift_value(self.returns, value)}"
        declared = f"{self.declared}::read" if self.declared else "null"
        out = "".join(pre) + "    try (Arguments args = new Arguments()) {\n" + "".join(inside)
        out += "      args.handOver();\n"
        out += (f"      return FutureCall.start(Futures.{family.upper()}, "
                f"Exports.{self.doc['symbol']}({', '.join(passed)}),\n          {lift}, {declared});\n")
        return out + "    }\n  }\n"
