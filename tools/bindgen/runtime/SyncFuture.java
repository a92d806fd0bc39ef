package @PACKAGE@;

import java.util.concurrent.CompletableFuture;

/**
 * The CompletableFuture of one asynchronous call. Cancelling it also stops
 * the library's waiting; the work already started runs to its end in the
 * library and its result is discarded. Dependent stages are plain
 * CompletableFutures.
 */
final class SyncFuture<T> extends CompletableFuture<T> {
  private final FutureCall<?, T> call;

  SyncFuture(FutureCall<?, T> call) {
    this.call = call;
  }

  @Override
  public boolean cancel(boolean mayInterruptIfRunning) {
    boolean cancelled = super.cancel(mayInterruptIfRunning);
    if (cancelled) {
      call.cancel();
    }
    return cancelled;
  }
}
