package @PACKAGE@;

import com.sun.jna.Callback;
import com.sun.jna.CallbackThreadInitializer;
import com.sun.jna.Native;
import com.sun.jna.Pointer;
import java.nio.charset.StandardCharsets;

/**
 * The host's side of a callback-table entry. The library calls entries on
 * its own threads; whatever the Java implementation throws becomes status
 * code 2 with the exception's text, which ends only the library task that
 * asked. Nothing is written to out_return unless the answer is complete.
 */
final class Callbacks {
  private Callbacks() {}

  // Library threads stay attached to the JVM once they have called in (they
  // live as long as the process), as daemons, under the library's name.
  private static final CallbackThreadInitializer LIBRARY_THREADS =
      new CallbackThreadInitializer(true, false, "tavorin-sync");

  /** Marks {@code callback} as one the library calls from its own threads. */
  static <C extends Callback> C fromLibraryThreads(C callback) {
    Native.setCallbackThreadInitializer(callback, LIBRARY_THREADS);
    return callback;
  }

  interface Answer {
    void run() throws Exception;
  }

  /** Runs {@code answer}, reporting any failure through {@code status}. */
  static void answer(Pointer status, Answer answer) {
    try {
      answer.run();
    } catch (Throwable failure) {
      try {
        fail(status, failure);
      } catch (Throwable ignored) {
        // Nothing may unwind into the library; without a buffer for the
        // message the status cannot be written at all.
      }
    }
  }

  /** Writes a buffer result to out_return; the library takes it over. */
  static void returnBuffer(Pointer outReturn, CTypes.SyncBuffer.ByValue result) {
    CTypes.SyncBuffer view = new CTypes.SyncBuffer(outReturn);
    view.capacity = result.capacity;
    view.length = result.length;
    view.data = result.data;
    view.write();
  }

  /** Writes a bool result (as i8) to out_return. */
  static void returnBool(Pointer outReturn, boolean result) {
    outReturn.setByte(0, (byte) (result ? 1 : 0));
  }

  private static void fail(Pointer status, Throwable failure) {
    String text = failure.getMessage() != null ? failure.getMessage() : failure.toString();
    // Lossy where it must be: the message has to be UTF-8 whatever the text.
    byte[] bytes = (text.isEmpty() ? failure.toString() : text).getBytes(StandardCharsets.UTF_8);
    CTypes.SyncBuffer.ByValue message = Buffers.of(bytes);
    CTypes.CallStatus view = new CTypes.CallStatus(status);
    view.code = CTypes.STATUS_UNEXPECTED;
    view.error_buf.capacity = message.capacity;
    view.error_buf.length = message.length;
    view.error_buf.data = message.data;
    view.write();
  }
}
