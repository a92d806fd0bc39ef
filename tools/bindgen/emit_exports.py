"""The native side: Exports (every export the bindings call, direct-mapped
by JNA, loaded and checked at class initialisation), Contract (the version
and checksums the documents gave) and Futures (the future families in use)."""
from emit_calls import BUFFER, FAMILY_VALUE, Call
from java_source import JavaFile, constant, pascal, string_literal

# Java names of the role functions the runtime calls, and where the namespace lists each.
BUFFER_ROLES = {"buffer_alloc": "alloc", "buffer_free": "free"}
FUTURE_NATIVE = {"u8": "byte", "i8": "byte", "u16": "short", "i16": "short", "u32": "int", "i32": "int",
                 "u64": "long", "i64": "long", "f32": "float", "f64": "double", "buffer": BUFFER, "void": "void"}


def families_in_use(interface):
    return sorted({c["future"] for c in interface.calls() if c["async"]})


def exports(package, source, interface, property_name):
    root = interface.root
    roles = {java: root["buffer_functions"][role] for java, role in BUFFER_ROLES.items()}
    for family in families_in_use(interface):
        for op, symbol in interface.family(family).items():
            roles[f"future_{op}_{family}"] = symbol
    f = JavaFile(package, "Exports", source, ["com.sun.jna.Native", "com.sun.jna.NativeLibrary", "java.util.Map"])
    f.add("/** Every export these bindings call. Loading checks the contract first, then binds and registers. */\n")
    f.add("final class Exports {\n  private Exports() {}\n\n")
    entries = ",\n      ".join(f"Map.entry({string_literal(j)}, {string_literal(s)})" for j, s in sorted(roles.items()))
    f.add(f"  // Role functions by the Java name the runtime calls them by.\n"
          f"  private static final Map<String, String> ROLES = Map.ofEntries(\n      {entries});\n\n")
    f.add("  static {\n"
          f"    NativeLibrary library = LibraryLoader.open({pascal(interface.name)}.LIBRARY_PROPERTY, "
          f"{string_literal(interface.name)}, Contract.CONTRACT, ROLES);\n"
          "    Native.register(Exports.class, library);\n")
    for cb in interface.callbacks:
        f.add(f"    {cb['name']}Table.register();\n")
    f.add("  }\n\n  /** Does nothing; calling it runs the loading above. */\n  static void ensureLoaded() {}\n\n")
    f.add("  static native CTypes.SyncBuffer.ByValue buffer_alloc(long size, CTypes.CallStatus status);\n")
    f.add(f"  static native void buffer_free({BUFFER} buffer, CTypes.CallStatus status);\n\n")
    for family in families_in_use(interface):
        result = FUTURE_NATIVE[family]
        f.add(f"  static native void future_poll_{family}(long future, CTypes.Continuation continuation, long data);\n"
              f"  static native {result} future_complete_{family}(long future, CTypes.CallStatus status);\n"
              f"  static native void future_cancel_{family}(long future);\n"
              f"  static native void future_free_{family}(long future);\n\n")
    for obj in interface.objects:
        f.add(f"  static native long {obj['clone_symbol']}(long handle);\n"
              f"  static native void {obj['free_symbol']}(long handle, CTypes.CallStatus status);\n")
    for cb in interface.callbacks:
        f.add(f"  static native void {cb['vtable_symbol']}({cb['name']}Table.VTable table);\n")
    f.add("\n")
    for fn in interface.functions:
        f.add(Call(fn).native_declaration())
    for obj in interface.objects:
        for c in obj["constructor_documents"]:
            f.add(Call(c).native_declaration())
        for m in obj["method_documents"]:
            f.add(Call(m, self_handle="handle").native_declaration())
    f.add("}\n")
    return f


def contract(package, source, interface):
    root = interface.root
    checksums = {}
    for d in interface.calls():
        checksums[d["checksum_symbol"]] = d["checksum"]
    for cb in interface.callbacks:
        for m in cb["methods"]:
            checksums[m["checksum_symbol"]] = m["checksum"]
    f = JavaFile(package, "Contract", source, ["java.util.Map", "java.util.TreeMap"])
    f.add("/** The contract the interface description gave: the version and one checksum per call. */\n")
    f.add("final class Contract {\n  private Contract() {}\n\n")
    entries = ",\n          ".join(f"Map.entry({string_literal(s)}, {v})" for s, v in sorted(checksums.items()))
    f.add(f"  static final LibraryLoader.Contract CONTRACT = new LibraryLoader.Contract(\n"
          f"      {string_literal(root['contract_version_symbol'])}, {root['contract_version']}L,\n"
          f"      new TreeMap<>(Map.ofEntries(\n          {entries})));\n}}\n")
    return f


def futures(package, source, interface):
    f = JavaFile(package, "Futures", source)
    f.add("/** The future families the interface's asynchronous calls use. */\n")
    f.add("final class Futures {\n  private Futures() {}\n")
    for family in families_in_use(interface):
        value = FAMILY_VALUE[family]
        complete = (f"      Exports.future_complete_{family}(future, status);\n      return null;\n"
                    if family == "void" else f"      return Exports.future_complete_{family}(future, status);\n")
        f.add(f"\n  static final FutureFamily<{value}> {constant(family)} = new FutureFamily<>(\"{family}\") {{\n"
              "    @Override\n    void poll(long future, CTypes.Continuation continuation, long data) {\n"
              f"      Exports.future_poll_{family}(future, continuation, data);\n    }}\n\n"
              f"    @Override\n    {value} complete(long future, CTypes.CallStatus status) {{\n{complete}    }}\n\n"
              f"    @Override\n    void cancel(long future) {{\n      Exports.future_cancel_{family}(future);\n    }}\n\n"
              f"    @Override\n    void free(long future) {{\n      Exports.future_free_{family}(future);\n    }}\n"
              "  };\n")
    f.add("}\n")
    return f
