package com.tavorin.sync;

import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;

/** Waiting in tests: futures with a limit, and conditions the garbage collector must bring about. */
final class Await {
  private Await() {}

  static <T> T value(CompletableFuture<T> future) throws Exception {
    try {
      return future.get(60, TimeUnit.SECONDS);
    } catch (ExecutionException failed) {
      throw new AssertionError("the call failed: " + failed.getCause(), failed.getCause());
    }
  }

  /** The failure a future ends with, which must be of type {@code type}. */
  static <E extends Throwable> E failure(Class<E> type, CompletableFuture<?> future) {
    ExecutionException failed = assertThrows(ExecutionException.class, () -> future.get(60, TimeUnit.SECONDS));
    assertTrue(type.isInstance(failed.getCause()), "failed with " + failed.getCause());
    return type.cast(failed.getCause());
  }

  /** Collects garbage until {@code condition} holds; false after about ten seconds. */
  static boolean collected(BooleanSupplier condition) throws InterruptedException {
    for (int i = 0; i < 200; i++) {
      if (condition.getAsBoolean()) {
        return true;
      }
      System.gc();
      Thread.sleep(50);
    }
    return condition.getAsBoolean();
  }

  /** Waits until {@code condition} holds; false after about ten seconds. */
  static boolean until(BooleanSupplier condition) throws InterruptedException {
    for (int i = 0; i < 200 && !condition.getAsBoolean(); i++) {
      Thread.sleep(50);
    }
    return condition.getAsBoolean();
  }
}
