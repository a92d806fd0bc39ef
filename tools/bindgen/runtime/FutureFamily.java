package @PACKAGE@;

/**
 * The four functions of one result type of the future protocol; {@code C}
 * is the value complete returns, as JNA gives it.
 */
abstract class FutureFamily<C> {
  final String name;

  FutureFamily(String name) {
    this.name = name;
  }

  /** Does not consume the handle; the continuation is called exactly once per poll. */
  abstract void poll(long future, CTypes.Continuation continuation, long callbackData);

  /** The result, or a zeroed value with the failure in {@code status}. */
  abstract C complete(long future, CTypes.CallStatus status);

  /** Stops the waiting: a stored continuation is told the call is ready. */
  abstract void cancel(long future);

  /** Consumes the handle. */
  abstract void free(long future);
}
