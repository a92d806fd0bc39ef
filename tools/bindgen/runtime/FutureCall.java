package @PACKAGE@;

import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.Executor;
import java.util.concurrent.ForkJoinPool;
import java.util.concurrent.ForkJoinWorkerThread;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.Function;

/**
 * Drives one asynchronous call to its end: polls its future handle, is told
 * through the continuation callback when to poll again, completes and frees
 * it once ready, and settles the CompletableFuture the caller holds.
 *
 * The first poll runs on the caller's thread, which starts the work. A
 * continuation may arrive inside poll or later on a library thread; either
 * way the next step (poll again, or complete) runs on the bindings' own
 * completion threads, never on a library thread, and never while another
 * poll of the same future is still running. The call is driven to its end
 * even when nobody holds the CompletableFuture any more, so every handle is
 * freed; a result nobody takes is closed if it is a library object.
 */
final class FutureCall<C, T> {
  /** Where continuations are handed and dependent stages of the futures run. */
  static final Executor COMPLETIONS = new ForkJoinPool(Math.max(2, Runtime.getRuntime().availableProcessors()),
      pool -> {
        ForkJoinWorkerThread thread = ForkJoinPool.defaultForkJoinWorkerThreadFactory.newThread(pool);
        thread.setName("tavorin-sync-completion-" + thread.getPoolIndex());
        thread.setDaemon(true);
        return thread;
      }, null, true);

  private static final ConcurrentHashMap<Long, FutureCall<?, ?>> RUNNING = new ConcurrentHashMap<>();
  private static final AtomicLong IDS = new AtomicLong();
  private static final CTypes.Continuation CONTINUATION = Callbacks.fromLibraryThreads(FutureCall::continued);

  // A poll is running; no continuation yet.
  private static final int POLLING = 0;
  // A poll is running and its continuation said ready, or poll again.
  private static final int POLLING_THEN_READY = 1;
  private static final int POLLING_THEN_AGAIN = 2;
  // Poll has returned; its continuation is still to come.
  private static final int WAITING = 3;
  // The continuation came; its step is handed to the completion threads.
  private static final int STEPPING = 4;

  private final long id = IDS.incrementAndGet();
  private final FutureFamily<C> family;
  private final long future;
  private final Function<C, T> lift;
  private final Function<ValueReader, ? extends Exception> declared;
  private final SyncFuture<T> result = new SyncFuture<>(this);
  private final AtomicInteger state = new AtomicInteger(POLLING);
  private boolean freed; // guarded by this: cancel and free never overlap

  private FutureCall(FutureFamily<C> family, long future, Function<C, T> lift,
      Function<ValueReader, ? extends Exception> declared) {
    this.family = family;
    this.future = future;
    this.lift = lift;
    this.declared = declared;
  }

  /**
   * Drives {@code future}, a handle of {@code family} that a starting export
   * just returned. {@code lift} turns the completed value into the result;
   * {@code declared} reads the method's declared error (null: none).
   */
  static <C, T> CompletableFuture<T> start(FutureFamily<C> family, long future, Function<C, T> lift,
      Function<ValueReader, ? extends Exception> declared) {
    FutureCall<C, T> call = new FutureCall<>(family, future, lift, declared);
    RUNNING.put(call.id, call);
    call.poll();
    return call.result;
  }

  /** How many calls are still being driven. */
  static int running() {
    return RUNNING.size();
  }

  private void poll() {
    for (;;) {
      state.set(POLLING);
      family.poll(future, CONTINUATION, id);
      if (state.compareAndSet(POLLING, WAITING)) {
        return;
      }
      if (state.get() == POLLING_THEN_READY) {
        finish();
        return;
      }
    }
  }

  private static void continued(long id, byte pollCode) {
    FutureCall<?, ?> call = RUNNING.get(id);
    if (call != null) {
      call.continued(pollCode == CTypes.POLL_READY);
    }
  }

  private void continued(boolean ready) {
    if (state.compareAndSet(POLLING, ready ? POLLING_THEN_READY : POLLING_THEN_AGAIN)) {
      return;
    }
    if (state.compareAndSet(WAITING, STEPPING)) {
      COMPLETIONS.execute(ready ? this::finish : this::poll);
    }
  }

  /** Stops the waiting, as SyncFuture.cancel asks. */
  void cancel() {
    synchronized (this) {
      if (!freed) {
        family.cancel(future);
      }
    }
  }

  private void finish() {
    CTypes.CallStatus status = new CTypes.CallStatus();
    C value;
    synchronized (this) {
      value = family.complete(future, status);
      family.free(future);
      freed = true;
    }
    RUNNING.remove(id);
    if (status.code != CTypes.STATUS_OK) {
      result.completeExceptionally(Status.failureOf(status, declared));
      return;
    }
    T lifted;
    try {
      lifted = lift.apply(value);
    } catch (Throwable undecodable) {
      result.completeExceptionally(undecodable);
      return;
    }
    if (!result.complete(lifted) && lifted instanceof AutoCloseable unwanted) {
      try {
        unwanted.close();
      } catch (Exception ignored) {
        // A library object nobody wanted; its handle is released either way.
      }
    }
  }
}
