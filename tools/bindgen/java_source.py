"""Java spelling of the interface: names, types, codec expressions, doc comments.

Names follow Java's habits: methods, arguments and record components in
lower camel case (`fetch_song` is `fetchSong`), types as the interface names
them. Types map as follows; unsigned integers keep their bits in the next
wider Java type where one exists (u16 as int, u32 as long) and in long for
u64, which then reads as unsigned:

    bool boolean   u8 int   i8 byte   u16 int   i16 short   u32 long   i32 int
    u64/i64 long   f32 float    f64 double   string String   bytes byte[]
    optional<T> Optional<T>   sequence<T> List<T>   records, errors, objects
    and callback interfaces by their names
"""
import re

JAVA_KEYWORDS = {
    "abstract", "assert", "boolean", "break", "byte", "case", "catch", "char", "class", "const", "continue",
    "default", "do", "double", "else", "enum", "extends", "final", "finally", "float", "for", "goto", "if",
    "implements", "import", "instanceof", "int", "interface", "long", "native", "new", "package", "private",
    "protected", "public", "return", "short", "static", "strictfp", "super", "switch", "synchronized", "this",
    "throw", "throws", "transient", "try", "void", "volatile", "while", "var", "record", "yield",
}

PRIMITIVE = {"bool": "boolean", "u8": "int", "i8": "byte", "u16": "int", "i16": "short", "u32": "long",
             "i32": "int", "u64": "long", "i64": "long", "f32": "float", "f64": "double"}
BOXED = {"boolean": "Boolean", "byte": "Byte", "short": "Short", "int": "Integer", "long": "Long",
         "float": "Float", "double": "Double"}
# The ValueWriter/ValueReader method of each type with a fixed encoding.
CODEC_METHOD = {"bool": "bool", "u8": "u8", "i8": "i8", "u16": "u16", "i16": "i16", "u32": "u32", "i32": "i32",
                "u64": "u64", "i64": "i64", "f32": "f32", "f64": "f64", "string": "string", "bytes": "bytes"}


def camel(snake):
    head, *rest = snake.split("_")
    name = head + "".join(part[:1].upper() + part[1:] for part in rest)
    return name + "_" if name in JAVA_KEYWORDS else name


def pascal(snake):
    return "".join(part[:1].upper() + part[1:] for part in snake.split("_"))


def constant(snake):
    return re.sub(r"\W", "_", snake).upper()


def java_type(t, boxed=False):
    if t.kind in PRIMITIVE:
        name = PRIMITIVE[t.kind]
        return BOXED[name] if boxed else name
    if t.kind == "string":
        return "String"
    if t.kind == "bytes":
        return "byte[]"
    if t.kind == "void":
        return "Void" if boxed else "void"
    if t.kind == "optional":
        return f"Optional<{java_type(t.inner, boxed=True)}>"
    if t.kind == "sequence":
        return f"List<{java_type(t.inner, boxed=True)}>"
    return t.name


class Codec:
    """Expressions that write and read values of a type in the byte encoding.
    Nested lambdas get numbered parameters so that they never shadow."""

    def __init__(self):
        self.depth = 0

    def write_ref(self, t):
        """A BiConsumer<ValueWriter, T> for t."""
        if t.kind in CODEC_METHOD:
            return f"ValueWriter::{CODEC_METHOD[t.kind]}"
        if t.kind == "record":
            return f"{t.name}::write"
        self.depth += 1
        w, v = f"w{self.depth}", f"v{self.depth}"
        body = self.write(t, w, v)
        self.depth -= 1
        return f"({w}, {v}) -> {body}"

    def write(self, t, w, value):
        """A statement expression writing `value` of type t to writer `w`."""
        if t.kind in CODEC_METHOD:
            return f"{w}.{CODEC_METHOD[t.kind]}({value})"
        if t.kind == "record":
            return f"{t.name}.write({w}, {value})"
        if t.kind in ("optional", "sequence"):
            return f"{w}.{t.kind}({value}, {self.write_ref(t.inner)})"
        raise ValueError(f"{t!r} has no byte encoding")

    def read_ref(self, t):
        """A Function<ValueReader, T> for t."""
        if t.kind in CODEC_METHOD:
            return f"ValueReader::{CODEC_METHOD[t.kind]}"
        if t.kind == "record":
            return f"{t.name}::read"
        self.depth += 1
        r = f"r{self.depth}"
        body = self.read(t, r)
        self.depth -= 1
        return f"{r} -> {body}"

    def read(self, t, r):
        """An expression reading one value of type t from reader `r`."""
        if t.kind in CODEC_METHOD:
            return f"{r}.{CODEC_METHOD[t.kind]}()"
        if t.kind == "record":
            return f"{t.name}.read({r})"
        if t.kind in ("optional", "sequence"):
            return f"{r}.{t.kind}({self.read_ref(t.inner)})"
        raise ValueError(f"{t!r} has no byte encoding")


def javadoc(text, indent="", extra=()):
    """A doc comment from the documents' plain text (HTML-escaped)."""
    lines = [escape(text)] if text else []
    for e in extra:
        if e.startswith("@"):
            # A block tag and its name stay as they are; its text is prose.
            tag, name, *prose = e.split(" ", 2)
            lines.append(" ".join([tag, name] + [escape(p) for p in prose]))
        else:
            lines.append(("<p>" if lines else "") + escape(e))
    if not lines:
        return ""
    body = "".join(f"{indent} * {line}\n" for line in lines)
    return f"{indent}/**\n{body}{indent} */\n"


def escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace("*/", "*&#47;").replace("@", "&#64;"))


def string_literal(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


class JavaFile:
    """One generated compilation unit of the bindings' package."""

    def __init__(self, package, name, source, imports=()):
        self.name = name
        header = (f"// Generated by tools/bindgen from the interface description of {source}; do not edit.\n"
                  f"package {package};\n\n")
        self.text = header + "".join(f"import {i};\n" for i in sorted(set(imports)))
        if imports:
            self.text += "\n"

    def add(self, text):
        self.text += text
