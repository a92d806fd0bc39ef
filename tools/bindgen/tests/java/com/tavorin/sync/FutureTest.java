package com.tavorin.sync;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.Optional;
import java.util.concurrent.CancellationException;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.function.Supplier;
import org.junit.jupiter.api.Test;

/**
 * The future protocol as the bindings drive it, on the test build's own
 * asynchronous operations: readiness inside the first poll, wake-ups from
 * library threads, cancellation, and faults of the library's tasks.
 */
class FutureTest {
  // A call that fails at its first poll is complete when the starting call returns.
  @Test
  void aCallThatFailsAtItsFirstPollIsDoneAtOnce() {
    record Case(String keyHex, Class<? extends Throwable> type, String message) {}
    List<Case> cases = List.of(
        new Case("0000001f" + "00".repeat(31), SyncError.Failed.class, "a secret key is 32 bytes"),
        new Case("00000020" + "00".repeat(33), UnexpectedCallError.class,
            "Failed to convert arg 'secret_key':\njunk data left in buffer after lifting (count: 1)"));
    for (Case c : cases) {
      CompletableFuture<TestBuild.Token> call = TestBuild.keyed(HexFormat.of().parseHex(c.keyHex()));
      assertTrue(call.isDone(), c.keyHex());
      assertEquals(c.message(), Await.failure(c.type(), call).getMessage());
    }
  }

  // Gated calls wake up from library threads once the gate opens; each gets its own value.
  @Test
  void manyGatedCallsFromSeveralThreadsAllComplete() throws Exception {
    long gate = TestBuild.tavorin_sync_test_gate_new();
    ExecutorService threads = Executors.newFixedThreadPool(6);
    try {
      List<Future<List<CompletableFuture<Long>>>> started = new ArrayList<>();
      for (int t = 0; t < 6; t++) {
        long base = t * 1000L;
        started.add(threads.submit(() -> {
          List<CompletableFuture<Long>> calls = new ArrayList<>();
          for (int i = 0; i < 50; i++) {
            calls.add(TestBuild.value(gate, base + i));
          }
          return calls;
        }));
      }
      List<List<CompletableFuture<Long>>> all = new ArrayList<>();
      for (Future<List<CompletableFuture<Long>>> s : started) {
        all.add(s.get());
      }
      assertFalse(all.get(0).get(0).isDone());
      TestBuild.tavorin_sync_test_gate_open(gate);
      for (int t = 0; t < all.size(); t++) {
        for (int i = 0; i < 50; i++) {
          assertEquals(t * 1000L + i, Await.value(all.get(t).get(i)));
        }
      }
      assertEquals(300, TestBuild.tavorin_sync_test_gate_finished(gate));
    } finally {
      threads.shutdown();
      TestBuild.tavorin_sync_test_gate_free(gate);
    }
    assertTrue(Await.until(() -> FutureCall.running() == 0));
  }

  // Cancelling ends the waiting now; the library's task still runs to its end.
  @Test
  void cancellingStopsTheWaitingNotTheWork() throws Exception {
    long gate = TestBuild.tavorin_sync_test_gate_new();
    try {
      CompletableFuture<Long> waiting = TestBuild.value(gate, 7);
      CompletableFuture<Long> kept = TestBuild.value(gate, 8);
      assertTrue(waiting.cancel(false));
      assertThrows(CancellationException.class, waiting::join);
      TestBuild.tavorin_sync_test_gate_open(gate);
      assertEquals(8L, Await.value(kept));
      assertTrue(Await.until(() -> TestBuild.tavorin_sync_test_gate_finished(gate) == 2));
      assertTrue(Await.until(() -> FutureCall.running() == 0));
    } finally {
      TestBuild.tavorin_sync_test_gate_free(gate);
    }
  }

  // A task that ends by a fault: Failed where the method declares SyncError,
  // the empty outcome where it declares nothing.
  @Test
  void aFaultingTaskEndsAsItsMethodDeclares() throws Exception {
    String failed = "a background task failed: the task gave up";
    record Case(String what, Supplier<CompletableFuture<?>> call, String failure, Object value) {}
    List<Case> cases = List.of(
        new Case("void, declared", () -> start(Futures.VOID, TestBuild.tavorin_sync_test_fault_void((byte) 1)),
            failed, null),
        new Case("void", () -> start(Futures.VOID, TestBuild.tavorin_sync_test_fault_void((byte) 0)), null, null),
        new Case("bool, declared", () -> startBool(TestBuild.tavorin_sync_test_fault_bool((byte) 1)), failed, null),
        new Case("bool", () -> startBool(TestBuild.tavorin_sync_test_fault_bool((byte) 0)), null, false),
        new Case("optional", () -> startOptional(TestBuild.tavorin_sync_test_fault_optional((byte) 0)), null,
            Optional.empty()));
    for (Case c : cases) {
      if (c.failure() != null) {
        assertEquals(c.failure(), Await.failure(SyncError.Failed.class, c.call().get()).message(), c.what());
      } else {
        assertEquals(c.value(), Await.value(c.call().get()), c.what());
      }
    }
  }

  private static <C> CompletableFuture<Object> start(FutureFamily<C> family, long future) {
    return FutureCall.start(family, future, value -> null, SyncError::read);
  }

  private static CompletableFuture<Boolean> startBool(long future) {
    return FutureCall.start(Futures.I8, future, Values::bool, SyncError::read);
  }

  private static CompletableFuture<Optional<String>> startOptional(long future) {
    return FutureCall.start(Futures.BUFFER, future, b -> Values.lift(b, r -> r.optional(ValueReader::string)), null);
  }
}
