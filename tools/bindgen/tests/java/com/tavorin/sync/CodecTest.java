package com.tavorin.sync;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.Optional;
import java.util.Random;
import java.util.function.BiConsumer;
import java.util.function.Function;
import org.junit.jupiter.api.Test;

/**
 * The generated records' and SyncError's byte encoding: exact bytes, round
 * trips, every decoder failure, and a bounded fuzz of the decoders.
 */
class CodecTest {
  private static final HexFormat HEX = HexFormat.of();

  static SongEntry fullSong() {
    return new SongEntry("id-ü", "Title", Optional.of("Artist"), "aa", Optional.of("bb"), Optional.of("model:7"), true,
        Optional.of("v2"));
  }

  static SourceEntry fullSource() {
    return new SourceEntry("src", "jellyfin", "Home", "https://a", List.of("https://b", "https://c"),
        Optional.of("https://d"), Optional.of("https://t"), Optional.empty(), Optional.of("me"), Optional.of("uid"),
        true, "secret");
  }

  @Test
  void errorsAndKeysHaveTheirExactBytes() {
    record Case(byte[] encoded, String hex) {}
    List<Case> cases = List.of(
        new Case(Values.encode(w -> SyncError.write(w, new SyncError.NotFound())), "00000004"),
        new Case(Values.encode(w -> SyncError.write(w, new SyncError.Failed("x"))), "000000010000000178"),
        new Case(Values.encode(w -> w.bytes(new byte[32])), "00000020" + "00".repeat(32)),
        new Case(Values.encode(w -> SongEntry.write(w, new SongEntry("s", "t", Optional.empty(), "h", Optional.empty()))),
            "0000000173" + "0000000174" + "00" + "0000000168" + "00" + "00" + "00" + "00"));
    for (Case c : cases) {
      assertEquals(c.hex(), HEX.formatHex(c.encoded()));
    }
  }

  @Test
  void everyErrorVariantReadsBackWithItsDisplayText() {
    List<SyncError> errors = List.of(new SyncError.Failed("disk full"), new SyncError.Unreachable(),
        new SyncError.NotAllowed(), new SyncError.NotFound(), new SyncError.OldVersion());
    List<String> texts = List.of("disk full", "that device can't be reached", "that device doesn't allow this one",
        "that device doesn't have this song", "that device's app is from before sharing");
    for (int i = 0; i < errors.size(); i++) {
      SyncError error = errors.get(i);
      SyncError back = Values.decode(Values.encode(w -> SyncError.write(w, error)), SyncError::read);
      assertEquals(error.getClass(), back.getClass());
      assertEquals(texts.get(i), back.getMessage());
    }
  }

  @Test
  void recordsRoundTripWithAndWithoutTheirDefaults() {
    List<SongEntry> songs = List.of(fullSong(), new SongEntry("a", "b", Optional.empty(), "c", Optional.empty()));
    assertEquals(songs, roundTrip(songs, SongEntry::write, SongEntry::read));
    List<SourceEntry> sources = List.of(fullSource(), new SourceEntry("s", "plex", "n", "a", List.of(),
        Optional.empty(), Optional.empty(), Optional.empty(), false, "p"));
    assertEquals(sources, roundTrip(sources, SourceEntry::write, SourceEntry::read));
    SongEntry defaults = songs.get(1);
    assertEquals(Optional.empty(), defaults.stemsVersion());
    assertEquals(false, defaults.needsSplit());
    assertEquals(Optional.empty(), sources.get(1).tabAddress());
  }

  @Test
  void recordsRefuseNullComponents() {
    assertThrows(NullPointerException.class,
        () -> new SongEntry(null, "t", Optional.empty(), "h", Optional.empty()));
    assertThrows(NullPointerException.class,
        () -> new SongEntry("s", "t", null, "h", Optional.empty()));
  }

  // Each failure of the decoder, with the library decoder's own wording.
  @Test
  void malformedBytesFailWithTheDecodersMessages() {
    record Case(String hex, Function<ValueReader, ?> read, String message) {}
    List<Case> cases = List.of(
        new Case("000000", ValueReader::string, "not enough bytes remaining in buffer (3 < 4)"),
        new Case("0000000561", ValueReader::string, "not enough bytes remaining in buffer (1 < 5)"),
        new Case("ffffffff", ValueReader::string, "unexpected negative length for String"),
        new Case("ffffffff", r -> r.sequence(ValueReader::string), "unexpected negative count for Sequence"),
        new Case("00000001ff", ValueReader::string, "invalid UTF-8 in String"),
        new Case("02", ValueReader::bool, "unexpected byte for Boolean"),
        new Case("02", r -> r.optional(ValueReader::string), "unexpected tag byte for Option"),
        new Case("00000006", SyncError::read, "unexpected variant index for SyncError (6)"),
        new Case("0000000400", SyncError::read, "junk data left in buffer after lifting (count: 1)"),
        new Case("7fffffff", r -> r.sequence(SongEntry::read), "not enough bytes remaining in buffer (0 < 4)"));
    for (Case c : cases) {
      UnexpectedCallError error =
          assertThrows(UnexpectedCallError.class, () -> Values.decode(HEX.parseHex(c.hex()), c.read()), c.hex());
      assertEquals(c.message(), error.getMessage(), c.hex());
    }
  }

  // Mutations of valid encodings either decode to a value that encodes
  // back to exactly those bytes or fail as the decoder fails: nothing else
  // may escape it, however the bytes are damaged.
  @Test
  void fuzzedBytesDecodeToTheirOwnEncodingOrFailCleanly() {
    Random random = new Random(20);
    List<byte[]> seeds = List.of(
        Values.encode(w -> w.sequence(List.of(fullSong(), fullSong()), SongEntry::write)),
        Values.encode(w -> w.sequence(List.of(fullSource()), SourceEntry::write)),
        Values.encode(w -> SyncError.write(w, new SyncError.Failed("x"))));
    int decoded = 0;
    for (int round = 0; round < 30_000; round++) {
      byte[] input = mutate(seeds.get(round % seeds.size()), random);
      try {
        switch (round % 3) {
          case 0 -> check(input, r -> r.sequence(SongEntry::read), (w, v) -> w.sequence(v, SongEntry::write));
          case 1 -> check(input, r -> r.sequence(SourceEntry::read), (w, v) -> w.sequence(v, SourceEntry::write));
          default -> check(input, SyncError::read, SyncError::write);
        }
        decoded++;
      } catch (UnexpectedCallError expected) {
        // refused as malformed
      } catch (RuntimeException other) {
        fail("input " + HEX.formatHex(input) + " escaped the decoder with " + other);
      }
    }
    assertTrue(decoded > 100, "too few mutations decoded: " + decoded);
  }

  private static <T> void check(byte[] input, Function<ValueReader, T> read, BiConsumer<ValueWriter, T> write) {
    T value = Values.decode(input, read);
    assertArrayEquals(input, Values.encode(w -> write.accept(w, value)));
  }

  private static byte[] mutate(byte[] seed, Random random) {
    List<Byte> bytes = new ArrayList<>();
    for (byte b : seed) {
      bytes.add(b);
    }
    for (int edits = 1 + random.nextInt(3); edits > 0 && !bytes.isEmpty(); edits--) {
      int at = random.nextInt(bytes.size());
      switch (random.nextInt(4)) {
        case 0 -> bytes.set(at, (byte) random.nextInt(256));
        case 1 -> bytes.remove(at);
        case 2 -> bytes.add(at, (byte) random.nextInt(256));
        default -> bytes.subList(at, bytes.size()).clear();
      }
    }
    byte[] out = new byte[bytes.size()];
    for (int i = 0; i < out.length; i++) {
      out[i] = bytes.get(i);
    }
    return out;
  }

  private static <T> List<T> roundTrip(List<T> values, BiConsumer<ValueWriter, T> write, Function<ValueReader, T> read) {
    return Values.decode(Values.encode(w -> w.sequence(values, write)), r -> r.sequence(read));
  }
}
