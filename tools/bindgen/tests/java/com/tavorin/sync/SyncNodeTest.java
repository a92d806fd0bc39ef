package com.tavorin.sync;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.time.Duration;
import java.util.ArrayList;
import java.util.List;
import java.util.Optional;
import java.util.concurrent.Callable;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

/**
 * Two nodes in one JVM, each answering through a provider written in Java:
 * what one asks of the other, and how refusals and bad arguments come back.
 */
class SyncNodeTest {
  private final List<SyncNode> nodes = new ArrayList<>();

  @AfterEach
  void shutDown() throws Exception {
    for (SyncNode node : nodes) {
      Await.value(node.shutdown());
      node.close();
    }
  }

  SyncNode node(SongProvider provider) throws Exception {
    SyncNode node = Await.value(SyncNode.start(TavorinSync.generateSecretKey(), provider));
    nodes.add(node);
    return node;
  }

  /** An answering node over {@code provider}, and an asking node that knows its address. */
  SyncNode[] answererAndAsker(FolderProvider provider) throws Exception {
    SyncNode answerer = node(provider);
    SyncNode asker = node(new FolderProvider());
    asker.addPeerAddress(answerer.address());
    return new SyncNode[] {answerer, asker};
  }

  @Test
  void catalogDetailsAndSourcesCrossBetweenTwoNodes() throws Exception {
    FolderProvider p = new FolderProvider();
    p.addEntry(CodecTest.fullSong());
    p.addEntry(new SongEntry("plain", "Plain", Optional.empty(), "cc", Optional.empty()));
    p.addSource(CodecTest.fullSource());
    p.setDetails("id-ü", "{\"chords\":[\"Am\"]}");
    SyncNode[] n = answererAndAsker(p);
    String answerer = n[0].nodeId();

    assertEquals(p.catalog(), Await.value(n[1].fetchCatalog(answerer)));
    assertEquals(p.sources(), Await.value(n[1].fetchSources(answerer)));
    assertEquals("{\"chords\":[\"Am\"]}", Await.value(n[1].fetchDetails(answerer, "id-ü")));
    Await.failure(SyncError.NotFound.class, n[1].fetchDetails(answerer, "unknown"));
    // One connection, so the account question was asked once, about the asker.
    assertEquals(List.of(n[1].nodeId()), p.askedIsAllowed());
    assertEquals(Optional.of("direct"), Await.value(n[1].connectionKind(answerer)));
    assertTrue(p.logs().isEmpty(), p.logs().toString());
  }

  // Refused, or not judged, while the answer is awaited: NotAllowed, and nothing logged.
  @Test
  void aDeviceTheAccountDoesNotKnowIsNotAllowed() throws Exception {
    for (boolean judged : new boolean[] {true, false}) {
      FolderProvider p = new FolderProvider();
      p.addSong("a", new byte[] {1});
      p.admit(peer -> false, Duration.ofMillis(300));
      if (!judged) {
        p.breakMethod("is_allowed");
      }
      SyncNode[] n = answererAndAsker(p);
      Await.failure(SyncError.NotAllowed.class, n[1].fetchCatalog(n[0].nodeId()));
      assertEquals(1, p.askedIsAllowed().size());
      assertTrue(p.logs().isEmpty(), p.logs().toString());
    }
  }

  @Test
  void argumentsTheLibraryRefusesFailWithItsMessages() throws Exception {
    SyncNode node = node(new FolderProvider());
    String upper = node.nodeId().toUpperCase();
    record Case(String what, CompletableFuture<?> call, String message) {}
    List<Case> cases = List.of(
        new Case("peer that is no id", node.fetchCatalog("xyz"), "not a device id"),
        new Case("upper-case id", node.fetchDetails(upper, "s"), "not a device id"),
        new Case("31-byte key", SyncNode.start(new byte[31], new FolderProvider()), "a secret key is 32 bytes"),
        new Case("33-byte key", SyncNode.start(new byte[33], new FolderProvider()), "a secret key is 32 bytes"));
    for (Case c : cases) {
      assertEquals(c.message(), Await.failure(SyncError.Failed.class, c.call()).message(), c.what());
    }
    SyncError.Failed json = assertThrows(SyncError.Failed.class,
        () -> node.addPeerAddress("{\"id\":"));
    assertFalse(json.message().isEmpty());
    assertEquals(Optional.empty(), Await.value(node.connectionKind("nonsense")));
    assertEquals(Optional.empty(), Await.value(node.connectionKind(node.nodeId())));
  }

  // A provider method that throws ends the stream it answers, and the app's log gets its message.
  @Test
  void aThrowingProviderEndsOnlyTheStreamItAnswers() throws Exception {
    FolderProvider p = new FolderProvider();
    p.setDetails("a", "{}");
    p.breakMethod("catalog");
    SyncNode[] n = answererAndAsker(p);
    Await.failure(SyncError.Failed.class, n[1].fetchCatalog(n[0].nodeId()));
    assertTrue(Await.until(() -> !p.logs().isEmpty()));
    assertEquals(List.of("answering a peer: catalog is broken"), p.logs());
    assertEquals("{}", Await.value(n[1].fetchDetails(n[0].nodeId(), "a")));
  }

  // With the test build's short connect limit: a peer gone from its address is Unreachable.
  @Test
  void aPeerThatIsGoneIsUnreachable() throws Exception {
    TestBuild.tavorin_sync_test_set_connect_limit_ms(700);
    try {
      SyncNode asker = node(new FolderProvider());
      SyncNode gone = Await.value(SyncNode.start(TavorinSync.generateSecretKey(), new FolderProvider()));
      String id = gone.nodeId();
      asker.addPeerAddress(gone.address());
      Await.value(gone.shutdown());
      gone.close();
      long started = System.nanoTime();
      Await.failure(SyncError.Unreachable.class, asker.fetchCatalog(id));
      assertTrue(System.nanoTime() - started < Duration.ofSeconds(10).toNanos());
    } finally {
      TestBuild.tavorin_sync_test_set_connect_limit_ms(0);
    }
  }

  // Provider questions run on the library's blocking pool, log lines on its workers.
  @Test
  void theProviderIsCalledOnTheLibrarysThreads() throws Exception {
    List<String> seen = new CopyOnWriteArrayList<>();
    FolderProvider p = new FolderProvider() {
      @Override
      public List<SongEntry> catalog() {
        seen.add("catalog " + TestBuild.tavorin_sync_test_thread_kind());
        return super.catalog();
      }

      @Override
      public void log(String line) {
        seen.add("log " + TestBuild.tavorin_sync_test_thread_kind());
      }
    };
    SyncNode[] n = answererAndAsker(p);
    Await.value(n[1].fetchCatalog(n[0].nodeId()));
    Await.failure(SyncError.NotFound.class, n[1].fetchSong(n[0].nodeId(), "none", p.dir.resolve("x").toString(),
        new ProgressLog()));
    assertTrue(Await.until(() -> seen.size() == 2), seen.toString());
    assertEquals(List.of("catalog 2", "log 1"), seen);
  }

  // Many calls in flight at once, started from several Java threads, each
  // completed with its own answer.
  @Test
  void manyConcurrentFuturesFromSeveralThreads() throws Exception {
    FolderProvider p = new FolderProvider();
    p.addEntry(CodecTest.fullSong());
    for (int i = 0; i < 20; i++) {
      p.setDetails("s" + i, "{\"n\":" + i + "}");
    }
    SyncNode[] n = answererAndAsker(p);
    String peer = n[0].nodeId();
    ExecutorService threads = Executors.newFixedThreadPool(8);
    try {
      List<Future<List<CompletableFuture<String>>>> started = new ArrayList<>();
      for (int t = 0; t < 8; t++) {
        Callable<List<CompletableFuture<String>>> starter = () -> {
          List<CompletableFuture<String>> calls = new ArrayList<>();
          for (int i = 0; i < 40; i++) {
            int k = i % 20;
            calls.add(i % 2 == 0 ? n[1].fetchDetails(peer, "s" + k)
                : n[1].fetchCatalog(peer).thenApply(entries -> entries.get(0).songId()));
          }
          return calls;
        };
        started.add(threads.submit(starter));
      }
      for (Future<List<CompletableFuture<String>>> thread : started) {
        List<CompletableFuture<String>> calls = thread.get();
        for (int i = 0; i < calls.size(); i++) {
          String expected = i % 2 == 0 ? "{\"n\":" + (i % 20) + "}" : "id-ü";
          assertEquals(expected, Await.value(calls.get(i)));
        }
      }
    } finally {
      threads.shutdown();
    }
    assertTrue(Await.until(() -> FutureCall.running() == 0));
  }

  @Test
  void aNodeKnowsItsIdAndAddressAndShutsDownTwice() throws Exception {
    SyncNode node = Await.value(SyncNode.start(TavorinSync.generateSecretKey(), new FolderProvider()));
    assertTrue(node.nodeId().matches("[0-9a-f]{64}"), node.nodeId());
    assertTrue(node.address().startsWith("{\"id\":\"" + node.nodeId() + "\",\"addrs\":["), node.address());
    assertFalse(Await.value(node.waitUntilOnline(0)));
    Await.value(node.shutdown());
    Await.value(node.shutdown());
    node.close();
    node.close();
    assertThrows(IllegalStateException.class, node::nodeId);
  }
}
