package com.tavorin.sync;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Collections;
import java.util.Comparator;
import java.util.List;
import java.util.Map;
import java.util.Optional;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.function.Predicate;

/**
 * A SongProvider as an app implements one, over a temporary folder: each
 * song is a file named after its id. What it admits, shares and answers can
 * be set by a test, and it records what the node asked and logged.
 */
class FolderProvider implements SongProvider {
  final Path dir;
  private final List<SongEntry> catalog = new CopyOnWriteArrayList<>();
  private final List<SourceEntry> sources = new CopyOnWriteArrayList<>();
  private final Map<String, String> details = new ConcurrentHashMap<>();
  private final Map<String, Set<String>> sharedWith = new ConcurrentHashMap<>();
  private final List<String> logs = new CopyOnWriteArrayList<>();
  private final List<String> askedIsAllowed = new CopyOnWriteArrayList<>();
  private volatile Predicate<String> admits = peer -> true;
  private volatile Duration admitDelay = Duration.ZERO;
  private volatile String broken = "";

  FolderProvider() {
    try {
      dir = Files.createTempDirectory("tavorin-jvm-provider-");
    } catch (IOException e) {
      throw new UncheckedIOException(e);
    }
    FOLDERS.add(dir);
  }

  // The node may ask a provider for files until the JVM ends, so the folders
  // go when it does.
  private static final Set<Path> FOLDERS = ConcurrentHashMap.newKeySet();

  static {
    Runtime.getRuntime().addShutdownHook(new Thread(() -> FOLDERS.forEach(FolderProvider::removeAll)));
  }

  private static void removeAll(Path folder) {
    try (var paths = Files.walk(folder)) {
      paths.sorted(Comparator.reverseOrder()).forEach(path -> path.toFile().delete());
    } catch (IOException | UncheckedIOException e) {
      // Already gone, or not ours to remove any more: nothing to clean.
    }
  }

  /** A song file and its catalog entry. */
  Path addSong(String id, byte[] bytes) {
    try {
      Path file = dir.resolve(id);
      Files.write(file, bytes);
      catalog.removeIf(e -> e.songId().equals(id));
      catalog.add(new SongEntry(id, "Song " + id, Optional.empty(), TavorinSync.hashFile(file.toString()), Optional.empty()));
      return file;
    } catch (IOException e) {
      throw new UncheckedIOException(e);
    } catch (SyncError e) {
      throw new AssertionError(e);
    }
  }

  void addEntry(SongEntry entry) {
    catalog.add(entry);
  }

  void addSource(SourceEntry source) {
    sources.add(source);
  }

  void setDetails(String songId, String json) {
    details.put(songId, json);
  }

  void share(String songId, String peer) {
    sharedWith.computeIfAbsent(songId, id -> ConcurrentHashMap.newKeySet()).add(peer);
  }

  /** Answers is_allowed with {@code admits}, after {@code delay}. */
  void admit(Predicate<String> admits, Duration delay) {
    this.admits = admits;
    this.admitDelay = delay;
  }

  /** Makes {@code method} throw "METHOD is broken". */
  void breakMethod(String method) {
    broken = method;
  }

  List<String> logs() {
    return new ArrayList<>(logs);
  }

  List<String> askedIsAllowed() {
    return Collections.unmodifiableList(new ArrayList<>(askedIsAllowed));
  }

  private void maybeBroken(String method) {
    if (broken.equals(method)) {
      throw new IllegalStateException(method + " is broken");
    }
  }

  @Override
  public List<SongEntry> catalog() {
    maybeBroken("catalog");
    return List.copyOf(catalog);
  }

  @Override
  public List<SourceEntry> sources() {
    maybeBroken("sources");
    return List.copyOf(sources);
  }

  @Override
  public Optional<String> songFile(String songId) {
    maybeBroken("song_file");
    Path file = dir.resolve(songId);
    return Files.isRegularFile(file) ? Optional.of(file.toString()) : Optional.empty();
  }

  @Override
  public boolean isAllowed(String peer) {
    askedIsAllowed.add(peer);
    try {
      Thread.sleep(admitDelay.toMillis());
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
    maybeBroken("is_allowed");
    return admits.test(peer);
  }

  @Override
  public Optional<String> sharedSongFile(String peer, String songId) {
    maybeBroken("shared_song_file");
    if (!sharedWith.getOrDefault(songId, Set.of()).contains(peer)) {
      return Optional.empty();
    }
    return songFile(songId);
  }

  @Override
  public Optional<String> songDetails(String songId) {
    maybeBroken("song_details");
    return Optional.ofNullable(details.get(songId));
  }

  @Override
  public void log(String line) {
    logs.add(line);
  }
}
