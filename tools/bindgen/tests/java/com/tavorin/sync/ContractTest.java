package com.tavorin.sync;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Loading refuses a library that differs from the contract; the free functions work. */
class ContractTest {
  @TempDir Path dir;

  @Test
  void theLibraryBuiltWithTheBindingsPassesTheirCheck() {
    TavorinSync.load();
    TavorinSync.checkLibrary(System.getProperty(TavorinSync.LIBRARY_PROPERTY));
    assertEquals(30, TavorinSync.CONTRACT_VERSION);
  }

  // Each differing library is refused with a message naming what differs.
  @Test
  void aLibraryWithAnotherVersionOrChecksumIsRefused() {
    record Case(String property, String expected) {}
    List<Case> cases = List.of(
        new Case("tavorin.test.differing.version", "contract version 31 (expected 30)"),
        new Case("tavorin.test.differing.checksum",
            "tavorin_sync_checksum_method_syncnode_fetch_song is 1 (expected 22602)"));
    for (Case c : cases) {
      String path = System.getProperty(c.property());
      IncompatibleLibraryError refused =
          assertThrows(IncompatibleLibraryError.class, () -> TavorinSync.checkLibrary(path));
      assertTrue(refused.getMessage().contains(c.expected()), refused.getMessage());
      assertTrue(refused.getMessage().startsWith("refusing the library " + path), refused.getMessage());
    }
  }

  // Any other library (here the C library) lacks every export of the contract.
  @Test
  void aLibraryWithoutTheContractIsRefused() {
    IncompatibleLibraryError refused =
        assertThrows(IncompatibleLibraryError.class, () -> TavorinSync.checkLibrary("libc.so.6"));
    assertTrue(refused.getMessage().contains("it lacks ffi_tavorin_sync_contract_version"), refused.getMessage());
    assertTrue(refused.getMessage().contains("it lacks tavorin_sync_checksum_func_hash_file"), refused.getMessage());
  }

  // A host whose library differs fails at its first call, before any call reaches the library.
  @Test
  void aJvmGivenADifferingLibraryFailsAtTheFirstCall() throws Exception {
    String java = ProcessHandle.current().info().command().orElse("java");
    Process child = new ProcessBuilder(java,
        "-D" + TavorinSync.LIBRARY_PROPERTY + "=" + System.getProperty("tavorin.test.differing.version"),
        "-cp", System.getProperty("java.class.path"), FirstCall.class.getName())
        .redirectErrorStream(true).start();
    String output = new String(child.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    assertTrue(child.waitFor(60, TimeUnit.SECONDS));
    assertEquals(3, child.exitValue(), output);
    assertTrue(output.contains("contract version 31 (expected 30)"), output);
  }

  /** The child JVM: one call, exit status 3 when the library was refused. */
  static final class FirstCall {
    public static void main(String[] args) {
      try {
        TavorinSync.generateSecretKey();
        System.exit(0);
      } catch (IncompatibleLibraryError refused) {
        System.out.println(refused.getMessage());
        System.exit(3);
      }
    }
  }

  @Test
  void hashFileGivesBlake3AsHexAndFailsWithTheFileError() throws Exception {
    record Case(String content, String hash) {}
    List<Case> cases = List.of(
        new Case("", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"),
        new Case("abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"));
    for (Case c : cases) {
      Path file = Files.writeString(dir.resolve("f" + c.content().length()), c.content());
      assertEquals(c.hash(), TavorinSync.hashFile(file.toString()));
    }
    SyncError.Failed missing = assertThrows(SyncError.Failed.class,
        () -> TavorinSync.hashFile(dir.resolve("missing").toString()));
    assertEquals("No such file or directory", missing.message());
    assertEquals(missing.message(), missing.getMessage());
  }

  @Test
  void aPathThatIsNotUnicodeIsRefusedBeforeTheCall() {
    assertThrows(IllegalArgumentException.class, () -> TavorinSync.hashFile("bad\ud800path"));
    assertThrows(NullPointerException.class, () -> TavorinSync.hashFile(null));
  }

  @Test
  void secretKeysAre32FreshBytes() {
    byte[] first = TavorinSync.generateSecretKey();
    byte[] second = TavorinSync.generateSecretKey();
    assertEquals(32, first.length);
    assertEquals(32, second.length);
    assertFalse(Arrays.equals(first, second));
  }
}
