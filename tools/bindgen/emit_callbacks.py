"""Callback interfaces: a Java interface the host implements, and the
function table the library calls it through.

The table's slots: 0 free(handle), 1 clone(handle) -> handle, then each
method at its slot as (handle, arguments..., out_return, status). Arguments
arrive as the export would take them (top-level strings as raw UTF-8
buffers the host then owns); the result goes to out_return (a buffer,
an i8 for bool, nothing for void) and a failure to status.
"""
from emit_calls import BUFFER, NATIVE_SCALAR, lift_scalar, native_type
from java_source import Codec, JavaFile, camel, java_type, javadoc, pascal

THREADS_NOTE = ("The library calls these methods on its own threads, several at once, and waits for each "
                "answer: implementations must be thread-safe and should return quickly. Whatever a method "
                "throws ends only the library task that asked, with the exception's message.")


def interface(package, source, doc):
    f = JavaFile(package, doc["name"], source, ["java.util.List", "java.util.Optional"])
    f.add(javadoc(doc.get("doc", ""), extra=[THREADS_NOTE]))
    f.add(f"public interface {doc['name']} {{\n")
    for m in sorted(doc["methods"], key=lambda m: m["slot"]):
        params = ", ".join(f"{java_type(a['parsed'])} {camel(a['name'])}" for a in m["arguments"])
        f.add(javadoc(m.get("doc", ""), "  ") + f"  {java_type(m['parsed_returns'])} {camel(m['name'])}({params});\n\n")
    f.text = f.text.rstrip("\n") + "\n}\n"
    return f


def table(package, source, doc):
    name = doc["name"]
    methods = sorted(doc["methods"], key=lambda m: m["slot"])
    f = JavaFile(package, f"{name}Table", source, [
        "com.sun.jna.Callback", "com.sun.jna.Pointer", "com.sun.jna.Structure", "java.util.List", "java.util.Optional"])
    f.add(javadoc(f"The function table through which the library calls {name} objects, registered once "
                  "when the library is loaded and kept for good."))
    f.add(f"final class {name}Table {{\n  private {name}Table() {{}}\n\n")
    f.add(f"  static final HostObjects<{name}> OBJECTS = new HostObjects<>(\"{name}\");\n\n")
    f.add("  interface FreeSlot extends Callback {\n    void invoke(long handle);\n  }\n\n")
    f.add("  interface CloneSlot extends Callback {\n    long invoke(long handle);\n  }\n\n")
    for m in methods:
        params = ["long handle"] + [f"{native_type(a['parsed'])} {camel(a['name'])}" for a in m["arguments"]]
        params += ["Pointer outReturn", "Pointer status"]
        f.add(f"  interface {pascal(m['name'])}Slot extends Callback {{\n    void invoke({', '.join(params)});\n  }}\n\n")
    order = ", ".join(f"\"{n}\"" for n in ["free", "clone"] + [m["name"] for m in methods])
    f.add(f"  @Structure.FieldOrder({{{order}}})\n  public static final class VTable extends Structure {{\n")
    f.add("    public FreeSlot free = Callbacks.fromLibraryThreads(OBJECTS::release);\n")
    f.add("    public CloneSlot clone = Callbacks.fromLibraryThreads(OBJECTS::cloneHandle);\n")
    for m in methods:
        f.add(slot(m))
    f.add("  }\n\n  static final VTable TABLE = new VTable();\n\n")
    f.add("  static void register() {\n    TABLE.write();\n    TABLE.setAutoSynch(false);\n"
          f"    Exports.{doc['vtable_symbol']}(TABLE);\n  }}\n}}\n")
    return f


def slot(m):
    """One method's entry: arguments lifted, the Java method called, its result written."""
    codec = Codec()
    args = [(camel(a["name"]), a["parsed"]) for a in m["arguments"]]
    lambda_params = ", ".join(["handle"] + [n for n, _ in args] + ["outReturn", "status"])
    body = []
    # Take every argument buffer first: each is the host's to free, whatever happens next.
    for n, t in args:
        if native_type(t) == BUFFER:
            body.append(f"byte[] {n}Bytes = Buffers.take({n});")
    values = []
    for n, t in args:
        if t.kind == "string":
            values.append(f"Values.utf8({n}Bytes)")
        elif t.kind in NATIVE_SCALAR:
            values.append(lift_scalar(t, n))
        elif native_type(t) == BUFFER:
            values.append(f"Values.decode({n}Bytes, {codec.read_ref(t)})")
        else:
            raise ValueError(f"{m['name']}: a callback argument of type {t!r} is not supported")
    call = f"OBJECTS.get(handle).{camel(m['name'])}({', '.join(values)})"
    r = m["parsed_returns"]
    if r.kind == "void":
        body.append(f"{call};")
    else:
        body.append(f"{java_type(r)} result = {call};")
        if r.kind == "bool":
            body.append("Callbacks.returnBool(outReturn, result);")
        elif native_type(r) == BUFFER:
            write = f"Values.lower(w -> {codec.write(r, 'w', 'result')})" if r.kind != "string" \
                else "Buffers.of(Values.utf8(result))"
            body.append(f"Callbacks.returnBuffer(outReturn, {write});")
        else:
            raise ValueError(f"{m['name']}: a callback result of type {r!r} is not supported")
    lines = "".join(f"          {line}\n" for line in body)
    return (f"    public {pascal(m['name'])}Slot {m['name']} = Callbacks.fromLibraryThreads(\n"
            f"        ({lambda_params}) -> Callbacks.answer(status, () -> {{\n{lines}        }}));\n")
