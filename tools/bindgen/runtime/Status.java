package @PACKAGE@;

import java.util.concurrent.CancellationException;
import java.util.function.Function;

/**
 * What a call's status means for the Java caller. Code 1 carries the
 * method's declared error, serialised; code 2 a message of the library's; code 3
 * comes only from completing a future that was cancelled. The error buffer
 * of a failed status is taken (and freed) here.
 */
final class Status {
  private Status() {}

  /** Throws the failure of a call that declares no error. */
  static void check(CTypes.CallStatus status) {
    RuntimeException failure = failure(status);
    if (failure != null) {
      throw failure;
    }
  }

  /** Throws the failure of a call whose declared error {@code declared} reads. */
  static <E extends Exception> void check(CTypes.CallStatus status, Function<ValueReader, E> declared) throws E {
    if (status.code == CTypes.STATUS_ERROR) {
      throw Values.lift(status.error_buf, declared);
    }
    check(status);
  }

  /** The failure a status reports, as an exception; null for success. */
  static Exception failureOf(CTypes.CallStatus status, Function<ValueReader, ? extends Exception> declared) {
    if (status.code == CTypes.STATUS_ERROR && declared != null) {
      try {
        return Values.lift(status.error_buf, declared);
      } catch (RuntimeException undecodable) {
        return undecodable;
      }
    }
    return failure(status);
  }

  private static RuntimeException failure(CTypes.CallStatus status) {
    switch (status.code) {
      case CTypes.STATUS_OK:
        return null;
      case CTypes.STATUS_ERROR:
        Buffers.free(status.error_buf);
        return new UnexpectedCallError("the library reported a declared error for a call that declares none");
      case CTypes.STATUS_UNEXPECTED:
        return new UnexpectedCallError(Values.message(status.error_buf));
      case CTypes.STATUS_CANCELLED:
        Buffers.free(status.error_buf);
        return new CancellationException("the call was cancelled before it finished");
      default:
        Buffers.free(status.error_buf);
        return new UnexpectedCallError("the library reported status code " + status.code);
    }
  }
}
