package com.tavorin.sync;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import java.util.Random;
import java.util.concurrent.CancellationException;
import java.util.concurrent.CompletableFuture;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Song downloads between two nodes in one JVM: progress reported to a Java
 * TransferProgress, side files, interruption and resume, cancellation.
 */
class TransferTest {
  static final int CHUNK = 262_144;

  @TempDir Path dir;
  private final FolderProvider sending = new FolderProvider();
  private final byte[] senderKey = TavorinSync.generateSecretKey();
  private SyncNode sender;
  private SyncNode receiver;
  private Path dest;

  @BeforeEach
  void startNodes() throws Exception {
    dest = dir.resolve("fetched.flac");
    sender = Await.value(SyncNode.start(senderKey, sending));
    receiver = Await.value(SyncNode.start(TavorinSync.generateSecretKey(), new FolderProvider()));
    receiver.addPeerAddress(sender.address());
  }

  @AfterEach
  void stopNodes() throws Exception {
    for (SyncNode node : new SyncNode[] {receiver, sender}) {
      Await.value(node.shutdown());
      node.close();
    }
    // Every progress object was given back once its fetch was over.
    assertTrue(Await.until(() -> TransferProgressTable.OBJECTS.held() == 0));
  }

  static byte[] randomBytes(int size, long seed) {
    byte[] bytes = new byte[size];
    new Random(seed).nextBytes(bytes);
    return bytes;
  }

  Path partial() {
    return Path.of(dest + ".partial");
  }

  Path hashFile() {
    return Path.of(dest + ".partial.hash");
  }

  CompletableFuture<Void> fetch(String song, ProgressLog progress) {
    return receiver.fetchSong(sender.nodeId(), song, dest.toString(), progress);
  }

  /** The sending node goes off the network and comes back, with the same key, on a new port. */
  void restartSender() throws Exception {
    Await.value(sender.shutdown());
    sender.close();
    sender = Await.value(SyncNode.start(senderKey, sending));
    receiver.addPeerAddress(sender.address());
  }

  @Test
  void aSongArrivesVerifiedWithProgressAfterEveryChunk() throws Exception {
    byte[] song = randomBytes(5 * CHUNK + 321, 1);
    sending.addSong("s1", song);
    ProgressLog progress = new ProgressLog();
    Await.value(fetch("s1", progress));

    assertArrayEquals(song, Files.readAllBytes(dest));
    assertFalse(Files.exists(partial()));
    assertFalse(Files.exists(hashFile()));
    List<ProgressLog.Report> reports = progress.reports();
    assertEquals(new ProgressLog.Report(0, song.length), reports.get(0));
    assertEquals(new ProgressLog.Report(song.length, song.length), progress.last());
    for (int i = 1; i < reports.size(); i++) {
      long step = reports.get(i).received() - reports.get(i - 1).received();
      assertTrue(step >= 0 && step <= CHUNK, "a step of " + step);
    }
  }

  // Cut off by the sender going away, a transfer keeps its side files; the
  // next try continues from them, or starts over if the song changed.
  @Test
  void anInterruptedTransferResumesOrStartsOver() throws Exception {
    for (boolean songChanged : new boolean[] {false, true}) {
      Files.deleteIfExists(dest);
      // Far more than can be in flight, so the cut always comes first.
      byte[] song = randomBytes(192 * CHUNK, songChanged ? 3 : 2);
      sending.addSong("s2", song);
      ProgressLog cut = new ProgressLog().holdAt(4 * CHUNK);
      CompletableFuture<Void> first = fetch("s2", cut);
      assertTrue(cut.awaitHeld());
      Await.value(sender.shutdown());
      cut.release();
      Await.failure(SyncError.Failed.class, first);
      long held = cut.last().received();
      assertEquals(held, Files.size(partial()));
      assertTrue(Files.exists(hashFile()));
      assertFalse(Files.exists(dest));

      byte[] expected = song;
      if (songChanged) {
        expected = randomBytes(song.length + 5, 4);
        sending.addSong("s2", expected);
      }
      restartSender();
      ProgressLog again = new ProgressLog();
      Await.value(fetch("s2", again));
      assertEquals(new ProgressLog.Report(songChanged ? 0 : held, expected.length), again.reports().get(0));
      assertArrayEquals(expected, Files.readAllBytes(dest));
      assertFalse(Files.exists(partial()));
      assertFalse(Files.exists(hashFile()));
    }
  }

  // Cancelling stops the waiting at once; the download still runs to its end.
  @Test
  void aCancelledFetchStillFinishesTheDownload() throws Exception {
    byte[] song = randomBytes(12 * CHUNK, 5);
    sending.addSong("s3", song);
    ProgressLog progress = new ProgressLog().holdAt(2 * CHUNK);
    CompletableFuture<Void> fetching = fetch("s3", progress);
    assertTrue(progress.awaitHeld());
    assertTrue(fetching.cancel(true));
    assertTrue(fetching.isCancelled());
    assertThrows(CancellationException.class, fetching::join);
    progress.release();
    assertTrue(Await.until(() -> TransferProgressTable.OBJECTS.held() == 0));
    assertArrayEquals(song, Files.readAllBytes(dest));
    assertFalse(Files.exists(partial()));
  }

  // A progress callback that throws ends the fetch with its message; what
  // arrived is kept for the next try.
  @Test
  void theHostStoppingATransferKeepsWhatArrived() throws Exception {
    byte[] song = randomBytes(16 * CHUNK, 6);
    sending.addSong("s4", song);
    ProgressLog stopping = new ProgressLog().failAt(CHUNK);
    SyncError.Failed stopped = Await.failure(SyncError.Failed.class, fetch("s4", stopping));
    assertTrue(stopped.message().contains("the host stopped the transfer"), stopped.message());
    long held = stopping.last().received();
    assertEquals(held, Files.size(partial()));

    ProgressLog again = new ProgressLog();
    Await.value(fetch("s4", again));
    assertEquals(held, again.reports().get(0).received());
    assertArrayEquals(song, Files.readAllBytes(dest));
  }

  @Test
  void aSharedSongGoesOnlyToTheDeviceItIsSharedWith() throws Exception {
    byte[] song = randomBytes(3 * CHUNK, 7);
    sending.addSong("s5", song);
    sending.share("s5", receiver.nodeId());
    Await.value(receiver.fetchSharedSong(sender.nodeId(), "s5", dest.toString(), new ProgressLog()));
    assertArrayEquals(song, Files.readAllBytes(dest));

    SyncNode stranger = Await.value(SyncNode.start(TavorinSync.generateSecretKey(), new FolderProvider()));
    try {
      stranger.addPeerAddress(sender.address());
      Await.failure(SyncError.NotFound.class,
          stranger.fetchSharedSong(sender.nodeId(), "s5", dir.resolve("other").toString(), new ProgressLog()));
      assertTrue(Await.until(() -> sending.logs().contains(
          "a friend's device asked for a song that isn't shared with it")), sending.logs().toString());
    } finally {
      Await.value(stranger.shutdown());
      stranger.close();
    }
  }
}
