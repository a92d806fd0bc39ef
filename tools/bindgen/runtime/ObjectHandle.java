package @PACKAGE@;

import java.lang.ref.Cleaner;
import java.util.concurrent.ThreadFactory;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.LongConsumer;
import java.util.function.LongUnaryOperator;

/**
 * The one reference a Java object holds to a library object. Every call
 * passes a fresh clone, which the library consumes; the Java object's own
 * reference is dropped by close or, for an object left to the garbage
 * collector, by the cleaner. A clone being made keeps the reference alive,
 * so closing while another thread calls never frees a handle in use.
 */
final class ObjectHandle implements Runnable {
  private static final Cleaner CLEANER = Cleaner.create(daemon("tavorin-sync-cleaner"));

  private final String type;
  private final long handle;
  private final LongUnaryOperator cloneExport;
  private final LongConsumer freeExport;
  // The Java object's own reference (until closed) plus clones being made.
  private final AtomicLong users = new AtomicLong(1);
  private final AtomicBoolean closed = new AtomicBoolean();

  /** Takes over {@code handle}, a library object of {@code type} with one reference. */
  ObjectHandle(String type, long handle, LongUnaryOperator cloneExport, LongConsumer freeExport) {
    this.type = type;
    this.handle = handle;
    this.cloneExport = cloneExport;
    this.freeExport = freeExport;
  }

  /**
   * Drops the reference when {@code owner} becomes unreachable, or when the
   * returned cleanable is cleaned (the owner's close), whichever comes first.
   */
  Cleaner.Cleanable releaseWith(Object owner) {
    return CLEANER.register(owner, this);
  }

  /** A new reference for one call; throws IllegalStateException once closed. */
  long cloneForCall() {
    for (;;) {
      long n = users.get();
      if (n == 0) {
        throw new IllegalStateException("this " + type + " is closed");
      }
      if (users.compareAndSet(n, n + 1)) {
        break;
      }
    }
    try {
      return cloneExport.applyAsLong(handle);
    } finally {
      release();
    }
  }

  /** Frees a clone that was never handed to the library. */
  void freeClone(long clone) {
    freeExport.accept(clone);
  }

  /** The cleaning action: drops the Java object's reference, once. */
  @Override
  public void run() {
    if (closed.compareAndSet(false, true)) {
      release();
    }
  }

  private void release() {
    if (users.decrementAndGet() == 0) {
      freeExport.accept(handle);
    }
  }

  static ThreadFactory daemon(String name) {
    return runnable -> {
      Thread thread = new Thread(runnable, name);
      thread.setDaemon(true);
      return thread;
    };
  }
}
