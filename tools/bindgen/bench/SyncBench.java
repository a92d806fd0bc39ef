package com.tavorin.bench;

import com.tavorin.sync.SongEntry;
import com.tavorin.sync.SongProvider;
import com.tavorin.sync.SourceEntry;
import com.tavorin.sync.SyncNode;
import com.tavorin.sync.TavorinSync;
import java.util.List;
import java.util.Optional;

/**
 * The JVM host's side of sync/bench/jvm_host.sh, through the generated
 * bindings only:
 *
 * <pre>
 *   SyncBench catalog PEER_ID PEER_ADDRESS_JSON N    N catalog requests after one untimed
 *   SyncBench fetch PEER_ID PEER_ADDRESS_JSON SONG DEST   one fetch_song
 * </pre>
 *
 * Prints one line: "requests N entries E seconds S" or "bytes B seconds S".
 */
public final class SyncBench {
  private SyncBench() {}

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
    if (args.length < 4) {
      System.err.println("usage: SyncBench catalog PEER ADDRESS N | fetch PEER ADDRESS SONG DEST");
      System.exit(2);
    }
    try (SyncNode node = SyncNode.start(TavorinSync.generateSecretKey(), new NothingToOffer()).get()) {
      node.addPeerAddress(args[2]);
      if (args[0].equals("catalog")) {
        int requests = Integer.parseInt(args[3]);
        int entries = node.fetchCatalog(args[1]).get().size(); // connects, untimed
        long started = System.nanoTime();
        for (int i = 0; i < requests; i++) {
          entries = node.fetchCatalog(args[1]).get().size();
        }
        double seconds = (System.nanoTime() - started) / 1e9;
        System.out.printf("requests %d entries %d seconds %.3f%n", requests, entries, seconds);
      } else {
        long started = System.nanoTime();
        long[] bytes = {0};
        node.fetchSong(args[1], args[3], args[4], (received, total) -> bytes[0] = received).get();
        double seconds = (System.nanoTime() - started) / 1e9;
        System.out.printf("bytes %d seconds %.3f%n", bytes[0], seconds);
      }
      node.shutdown().get();
    }
  }
}
