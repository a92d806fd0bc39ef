"""Records and errors: Java records and exception classes with their byte encoding."""
from java_source import Codec, JavaFile, camel, java_type, javadoc, string_literal


def default_expression(field):
    value, t = field["default"], field["parsed"]
    if t.kind == "optional":
        if value is not None:
            raise ValueError(f"{field['name']}: only an absent optional can be a default")
        return "Optional.empty()"
    if t.kind == "sequence":
        if value != []:
            raise ValueError(f"{field['name']}: only an empty sequence can be a default")
        return "List.of()"
    if t.kind == "bool":
        return "true" if value else "false"
    if t.kind == "string":
        return string_literal(value)
    if t.kind in ("u64", "i64", "u32"):
        return f"{value}L"
    return str(value)


def is_reference(t):
    return t.kind not in ("bool", "u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "f32", "f64")


def record(package, source, doc):
    name = doc["name"]
    fields = doc["fields"]
    f = JavaFile(package, name, source, ["java.util.List", "java.util.Objects", "java.util.Optional"])
    params = ", ".join(f"{java_type(x['parsed'])} {camel(x['name'])}" for x in fields)
    tags = [f"@param {camel(x['name'])} {x.get('doc', '')}" for x in fields]
    f.add(javadoc(doc.get("doc", ""), extra=tags))
    f.add(f"public record {name}({params}) {{\n")
    checks = ""
    for x in fields:
        n, t = camel(x["name"]), x["parsed"]
        if t.kind == "sequence":
            checks += f"    {n} = List.copyOf(Objects.requireNonNull({n}, \"{n}\"));\n"
        elif is_reference(t):
            checks += f"    Objects.requireNonNull({n}, \"{n}\");\n"
    if checks:
        f.add(f"  public {name} {{\n{checks}  }}\n\n")
    defaulted = [x for x in fields if "default" in x]
    if defaulted:
        kept = [x for x in fields if "default" not in x]
        shown = ", ".join(f"{camel(x['name'])} {default_expression(x)}" for x in defaulted)
        f.add(javadoc(f"With the defaults: {shown}.", "  "))
        kept_params = ", ".join(f"{java_type(x['parsed'])} {camel(x['name'])}" for x in kept)
        f.add(f"  public {name}({kept_params}) {{\n")
        values = ", ".join(default_expression(x) if "default" in x else camel(x["name"]) for x in fields)
        f.add(f"    this({values});\n  }}\n\n")
    codec = Codec()
    f.add(f"  static void write(ValueWriter w, {name} value) {{\n")
    for x in fields:
        f.add(f"    {codec.write(x['parsed'], 'w', 'value.' + camel(x['name']) + '()')};\n")
    f.add("  }\n\n")
    reads = ",\n        ".join(codec.read(x["parsed"], "r") for x in fields)
    f.add(f"  static {name} read(ValueReader r) {{\n    return new {name}(\n        {reads});\n  }}\n}}\n")
    return f


def error(package, source, doc):
    name = doc["name"]
    variants = sorted(doc["variants"], key=lambda v: v["index"])
    f = JavaFile(package, name, source, ["java.util.Objects"])
    f.add(javadoc(doc.get("doc", "") + " Its message is the variant's display text.", extra=[]))
    permits = ", ".join(f"{name}.{v['name']}" for v in variants)
    f.add(f"public abstract sealed class {name} extends Exception permits {permits} {{\n")
    f.add("  private static final long serialVersionUID = 1L;\n\n")
    f.add(f"  private {name}(String message) {{\n    super(message);\n  }}\n\n")
    f.add("  abstract int index();\n\n  abstract void writeFields(ValueWriter w);\n\n")
    codec = Codec()
    for v in variants:
        f.add(variant(name, v, codec))
    f.add(f"  static void write(ValueWriter w, {name} value) {{\n    w.i32(value.index());\n"
          f"    value.writeFields(w);\n  }}\n\n")
    f.add(f"  static {name} read(ValueReader r) {{\n    int index = r.i32();\n    switch (index) {{\n")
    for v in variants:
        args = ", ".join(codec.read(x["parsed"], "r") for x in v["fields"])
        f.add(f"      case {v['index']}:\n        return new {v['name']}({args});\n")
    f.add(f"      default:\n        throw new UnexpectedCallError(\"unexpected variant index for {name} (\" + index + \")\");\n"
          "    }\n  }\n}\n")
    return f


def variant(error_name, v, codec):
    fields = v["fields"]
    display_field = v.get("display_field")
    if display_field is not None and display_field not in [x["name"] for x in fields]:
        raise ValueError(f"{v['name']}'s display_field {display_field!r} is none of its fields")
    text = f"Displayed as its {display_field}." if display_field else f"Displayed as \"{v['display']}\"."
    out = javadoc(f"{error_name} {v['name']}. {text}", "  ")
    out += f"  public static final class {v['name']} extends {error_name} {{\n"
    out += "    private static final long serialVersionUID = 1L;\n"
    for x in fields:
        out += f"    private final {java_type(x['parsed'])} {camel(x['name'])};\n"
    params = ", ".join(f"{java_type(x['parsed'])} {camel(x['name'])}" for x in fields)
    message = (f"String.valueOf(Objects.requireNonNull({camel(display_field)}, \"{camel(display_field)}\"))"
               if display_field else string_literal(v["display"]))
    out += f"\n    public {v['name']}({params}) {{\n      super({message});\n"
    for x in fields:
        n = camel(x["name"])
        if is_reference(x["parsed"]):
            out += f"      this.{n} = Objects.requireNonNull({n}, \"{n}\");\n"
        else:
            out += f"      this.{n} = {n};\n"
    out += "    }\n\n"
    for x in fields:
        n = camel(x["name"])
        out += f"    public {java_type(x['parsed'])} {n}() {{\n      return {n};\n    }}\n\n"
    out += f"    @Override\n    int index() {{\n      return {v['index']};\n    }}\n\n"
    out += "    @Override\n    void writeFields(ValueWriter w) {\n"
    for x in fields:
        out += f"      {codec.write(x['parsed'], 'w', camel(x['name']))};\n"
    out += "    }\n  }\n\n"
    return out
