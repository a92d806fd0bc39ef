package com.tavorin.sync;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.Optional;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;

/**
 * Who lets go of what: objects closed, objects left to the garbage
 * collector, results nobody takes, and the Java objects the library holds.
 * The test build counts its token objects; the library's calls of the free
 * entries show when it let go of a Java object.
 */
class LifetimeTest {
  private static byte[] keyBytes() {
    return Values.encode(w -> w.bytes(TavorinSync.generateSecretKey()));
  }

  // Nodes nobody closed go with the garbage; dropping them lets go of their providers.
  @Test
  void nodesLeftToTheCollectorLetGoOfTheirProviders() throws Exception {
    int before = SongProviderTable.OBJECTS.held();
    for (int i = 0; i < 5; i++) {
      SyncNode node = Await.value(SyncNode.start(TavorinSync.generateSecretKey(), new FolderProvider()));
      assertTrue(node.nodeId().matches("[0-9a-f]{64}"));
      Await.value(ServiceLink.start(TavorinSync.generateSecretKey())).deviceId();
    }
    assertEquals(before + 5, SongProviderTable.OBJECTS.held());
    assertTrue(Await.collected(() -> SongProviderTable.OBJECTS.held() == before),
        SongProviderTable.OBJECTS.held() + " providers still held");
  }

  // A provider only the library refers to keeps answering: the library's hold on it is a strong one.
  @Test
  void aProviderOnlyTheLibraryHoldsKeepsAnswering() throws Exception {
    List<SongEntry> catalog = List.of(new SongEntry("kept", "Kept", Optional.empty(), "00", Optional.empty()));
    SyncNode answerer = Await.value(SyncNode.start(TavorinSync.generateSecretKey(), new FolderProvider() {
      @Override
      public List<SongEntry> catalog() {
        return catalog;
      }
    }));
    try (SyncNode asker = Await.value(SyncNode.start(TavorinSync.generateSecretKey(), new FolderProvider()))) {
      asker.addPeerAddress(answerer.address());
      for (int i = 0; i < 5; i++) {
        System.gc();
      }
      assertEquals(catalog, Await.value(asker.fetchCatalog(answerer.nodeId())));
      Await.value(asker.shutdown());
    } finally {
      Await.value(answerer.shutdown());
      answerer.close();
    }
  }

  // Library objects that calls handed back are released whether closed,
  // left to the collector, never taken from their future, or unwanted
  // because the future was cancelled first.
  @Test
  void objectsFromFuturesAreAllReleased() throws Exception {
    List<CompletableFuture<TestBuild.Token>> taken = new ArrayList<>();
    for (int i = 0; i < 30; i++) {
      CompletableFuture<TestBuild.Token> call = TestBuild.keyed(keyBytes());
      if (i % 3 == 0) {
        taken.add(call);
      } else if (i % 3 == 1 && !call.cancel(false)) {
        Await.value(call).close(); // the result was there before the cancel
      }
    }
    for (int i = 0; i < taken.size(); i++) {
      TestBuild.Token token = Await.value(taken.get(i));
      if (i % 2 == 0) {
        token.close();
        token.close();
      }
    }
    taken.clear();
    assertTrue(Await.collected(() -> FutureCall.running() == 0 && TestBuild.tavorin_sync_test_tokens_alive() == 0),
        TestBuild.tavorin_sync_test_tokens_alive() + " tokens alive");
  }

  // Closing while other threads call: each call either works or is refused, and the node goes once.
  @Test
  void closingWhileOtherThreadsCallIsSafe() throws Exception {
    int before = SongProviderTable.OBJECTS.held();
    SyncNode node = Await.value(SyncNode.start(TavorinSync.generateSecretKey(), new FolderProvider()));
    String id = node.nodeId();
    AtomicInteger refused = new AtomicInteger();
    ExecutorService threads = Executors.newFixedThreadPool(4);
    try {
      List<Future<?>> callers = new ArrayList<>();
      for (int t = 0; t < 4; t++) {
        callers.add(threads.submit(() -> {
          for (;;) {
            try {
              assertEquals(id, node.nodeId());
            } catch (IllegalStateException closed) {
              refused.incrementAndGet();
              return;
            }
          }
        }));
      }
      Thread.sleep(5);
      node.close();
      for (Future<?> caller : callers) {
        caller.get();
      }
    } finally {
      threads.shutdown();
    }
    assertThrows(IllegalStateException.class, node::address);
    assertEquals(4, refused.get());
    assertTrue(Await.until(() -> SongProviderTable.OBJECTS.held() == before));
  }
}
