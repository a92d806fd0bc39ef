package @PACKAGE@;

import com.sun.jna.Function;
import com.sun.jna.Library;
import com.sun.jna.NativeLibrary;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;

/**
 * Finds the library, and refuses one that is not the build these bindings
 * were generated from: its contract version and every checksum must be the
 * ones the interface description gave.
 */
final class LibraryLoader {
  private LibraryLoader() {}

  /** The expected contract: the version export and value, and every checksum export with its value. */
  record Contract(String versionSymbol, long version, Map<String, Integer> checksums) {}

  /**
   * Opens the library at the path the system property {@code property}
   * names, or else by {@code name} as JNA searches for it, and checks it.
   * {@code roles} maps the Java names of role functions to their symbols.
   */
  static NativeLibrary open(String property, String name, Contract contract, Map<String, String> roles) {
    String path = System.getProperty(property);
    String where = path != null ? path : name;
    NativeLibrary library = NativeLibrary.getInstance(where, Collections.singletonMap(Library.OPTION_FUNCTION_MAPPER,
        (com.sun.jna.FunctionMapper) (lib, method) -> roles.getOrDefault(method.getName(), method.getName())));
    check(library, where, contract);
    return library;
  }

  /** Throws IncompatibleLibraryError naming every difference from {@code contract}. */
  static void check(NativeLibrary library, String where, Contract contract) {
    List<String> differences = new ArrayList<>();
    Long version = call(library, contract.versionSymbol(), 0xFFFF_FFFFL, differences);
    if (version != null && version != contract.version()) {
      differences.add("contract version " + version + " (expected " + contract.version() + ")");
    }
    contract.checksums().forEach((symbol, expected) -> {
      Long found = call(library, symbol, 0xFFFF, differences);
      if (found != null && found.intValue() != expected) {
        differences.add(symbol + " is " + found + " (expected " + expected + ")");
      }
    });
    if (!differences.isEmpty()) {
      throw new IncompatibleLibraryError("refusing the library " + where
          + ": these bindings were generated for contract " + contract.version() + " and its checksums, but "
          + String.join("; ", differences));
    }
  }

  // The unsigned result of a no-argument export, masked to its width; null when it is missing.
  private static Long call(NativeLibrary library, String symbol, long mask, List<String> differences) {
    Function function;
    try {
      function = library.getFunction(symbol);
    } catch (UnsatisfiedLinkError missing) {
      differences.add("it lacks " + symbol);
      return null;
    }
    return function.invokeInt(new Object[0]) & mask;
  }
}
