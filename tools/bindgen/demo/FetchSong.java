package com.tavorin.demo;

import com.tavorin.sync.SongEntry;
import com.tavorin.sync.SongProvider;
import com.tavorin.sync.SourceEntry;
import com.tavorin.sync.SyncError;
import com.tavorin.sync.SyncNode;
import com.tavorin.sync.TavorinSync;
import java.util.List;
import java.util.Optional;
import java.util.concurrent.ExecutionException;

/**
 * A JVM host in a few lines: starts a node of its own through the generated
 * bindings, learns where the peer is, lists its catalog and fetches one song
 * with a progress line.
 *
 * <p>Usage: FetchSong PEER_ID SONG_ID DEST PEER_ADDRESS_JSON
 */
public final class FetchSong {
  private FetchSong() {}

  /** Answers nothing: this host only fetches. */
  static final class NothingToOffer implements SongProvider {
    @Override public List<SongEntry> catalog() { return List.of(); }
    @Override public List<SourceEntry> sources() { return List.of(); }
    @Override public Optional<String> songFile(String songId) { return Optional.empty(); }
    @Override public boolean isAllowed(String peer) { return false; }
    @Override public Optional<String> sharedSongFile(String peer, String songId) { return Optional.empty(); }
    @Override public Optional<String> songDetails(String songId) { return Optional.empty(); }
    @Override public void log(String line) { System.err.println(line); }
  }

  public static void main(String[] args) throws Exception {
    if (args.length != 4) {
      System.err.println("usage: FetchSong PEER_ID SONG_ID DEST PEER_ADDRESS_JSON");
      System.exit(2);
    }
    String peer = args[0];
    String song = args[1];
    String dest = args[2];
    TavorinSync.load();
    System.out.println("bindings for contract " + TavorinSync.CONTRACT_VERSION + ", library checked");
    try (SyncNode node = SyncNode.start(TavorinSync.generateSecretKey(), new NothingToOffer()).get()) {
      System.out.println("this JVM's node: " + node.nodeId());
      node.addPeerAddress(args[3]);
      for (SongEntry entry : node.fetchCatalog(peer).get()) {
        System.out.println("  offered: " + entry.songId() + "  " + entry.title() + "  " + entry.audioHash());
      }
      int[] lastPercent = {-10};
      node.fetchSong(peer, song, dest, (received, total) -> {
        int percent = total == 0 ? 100 : (int) (received * 100 / total);
        if (percent / 10 != lastPercent[0] / 10) {
          lastPercent[0] = percent;
          System.out.printf("  %3d%%  %d of %d bytes%n", percent, received, total);
        }
      }).get();
      System.out.println("fetched " + song + " to " + dest + ", BLAKE3 " + TavorinSync.hashFile(dest));
      node.shutdown().get();
    } catch (ExecutionException failed) {
      if (failed.getCause() instanceof SyncError error) {
        System.err.println("FetchSong: " + error.getMessage());
        System.exit(1);
      }
      throw failed;
    }
  }
}
