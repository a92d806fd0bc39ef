"""Objects as handle-owning Java classes, and the namespace's class with the
free functions and the contract these bindings were generated for."""
from emit_calls import Call
from java_source import JavaFile, camel, javadoc, pascal, string_literal

CALL_IMPORTS = ["java.util.List", "java.util.Objects", "java.util.Optional", "java.util.concurrent.CompletableFuture"]


def object_class(package, source, doc):
    name = doc["name"]
    f = JavaFile(package, name, source, CALL_IMPORTS + ["java.lang.ref.Cleaner"])
    f.add(javadoc(doc.get("doc", ""), extra=[
        "Holds one reference to the library's object; close releases it, and an object left to the garbage "
        "collector is released by a cleaner. Calls may come from any thread; a call after close throws "
        "IllegalStateException."]))
    f.add(f"public final class {name} implements AutoCloseable {{\n")
    f.add("  final ObjectHandle handle;\n  private final Cleaner.Cleanable cleanable;\n\n")
    f.add(f"  {name}(long handle) {{\n"
          f"    this.handle = new ObjectHandle(\"{name}\", handle, Exports::{doc['clone_symbol']}, {name}::free);\n"
          "    this.cleanable = this.handle.releaseWith(this);\n  }\n\n")
    f.add(f"  private static void free(long handle) {{\n    CTypes.CallStatus status = new CTypes.CallStatus();\n"
          f"    Exports.{doc['free_symbol']}(handle, status);\n    Status.check(status);\n  }}\n\n")
    f.add(javadoc("Releases this object's reference to the library's object; further calls throw. "
                  "Calls already made finish; closing again does nothing.", "  "))
    f.add("  @Override\n  public void close() {\n    cleanable.clean();\n  }\n")
    for c in doc["constructor_documents"]:
        call = Call(c)
        f.add("\n" + call.javadoc() + call.signature(camel(c["name"]), "public static") + call.body())
    for m in doc["method_documents"]:
        call = Call(m, self_handle="handle")
        f.add("\n" + call.javadoc() + call.signature(camel(m["name"]), "public") + call.body())
    f.add("}\n")
    return f


def namespace_class(package, source, interface, property_name):
    root = interface.root
    name = pascal(interface.name)
    f = JavaFile(package, name, source, CALL_IMPORTS + ["com.sun.jna.NativeLibrary"])
    f.add(javadoc(root.get("doc", ""), extra=[
        f"The library is loaded at the first call: from the path the system property {property_name} names, "
        f"or else as JNA finds \"{interface.name}\". A library whose contract version or checksums differ from "
        "the ones these bindings were generated for is refused with IncompatibleLibraryError."]))
    f.add(f"public final class {name} {{\n  private {name}() {{}}\n\n")
    f.add(javadoc("The contract version these bindings were generated for.", "  "))
    f.add(f"  public static final long CONTRACT_VERSION = {root['contract_version']}L;\n\n")
    f.add(javadoc("The system property that names the library file to load.", "  "))
    f.add(f"  public static final String LIBRARY_PROPERTY = {string_literal(property_name)};\n\n")
    f.add(javadoc("Loads and checks the library now instead of at the first call.", "  ",
                  ["@throws IncompatibleLibraryError if the library differs from the contract"]))
    f.add("  public static void load() {\n    try {\n      Exports.ensureLoaded();\n"
          "    } catch (ExceptionInInitializerError failed) {\n"
          "      if (failed.getCause() instanceof Error error) {\n        throw error;\n      }\n"
          "      throw failed;\n    }\n  }\n\n")
    f.add(javadoc("Checks the library file at path against the contract, without using it.", "  ",
                  ["@throws IncompatibleLibraryError if it differs"]))
    f.add("  public static void checkLibrary(String path) {\n"
          "    LibraryLoader.check(NativeLibrary.getInstance(path), path, Contract.CONTRACT);\n  }\n")
    for fn in interface.functions:
        call = Call(fn)
        f.add("\n" + call.javadoc() + call.signature(camel(fn["name"]), "public static") + call.body())
    f.add("}\n")
    return f
