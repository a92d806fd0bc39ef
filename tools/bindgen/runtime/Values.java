package @PACKAGE@;

import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.util.Objects;
import java.util.function.Consumer;
import java.util.function.Function;

/**
 * Values as they cross the interface: top-level strings as raw UTF-8 bytes,
 * everything else serialised into one buffer, and back.
 */
final class Values {
  private Values() {}

  /** The raw UTF-8 bytes of a top-level string argument named {@code name}. */
  static byte[] rawString(String value, String name) {
    return utf8(Objects.requireNonNull(value, name));
  }

  /** A value encoded by {@code write}, as bytes. */
  static byte[] encode(Consumer<ValueWriter> write) {
    ValueWriter writer = new ValueWriter();
    write.accept(writer);
    return writer.toByteArray();
  }

  /** A value encoded by {@code write}, in a new library buffer the caller owns. */
  static CTypes.SyncBuffer.ByValue lower(Consumer<ValueWriter> write) {
    return Buffers.of(encode(write));
  }

  /** A top-level string result; the buffer is taken. */
  static String liftRawString(CTypes.SyncBuffer buffer) {
    return utf8(Buffers.take(buffer));
  }

  /** The one value a buffer holds, read by {@code read}; the buffer is taken. */
  static <T> T lift(CTypes.SyncBuffer buffer, Function<ValueReader, T> read) {
    return decode(Buffers.take(buffer), read);
  }

  /** The one value {@code bytes} hold, read by {@code read}. */
  static <T> T decode(byte[] bytes, Function<ValueReader, T> read) {
    ValueReader reader = new ValueReader(bytes);
    T value = read.apply(reader);
    reader.finish();
    return value;
  }

  /** An unsigned argument of {@code bits} bits, checked to fit. */
  static long unsigned(long value, int bits) {
    if (value < 0 || value >= 1L << bits) {
      throw new IllegalArgumentException(value + " does not fit an unsigned " + bits + "-bit value");
    }
    return value;
  }

  /** A bool the library passed as i8. */
  static boolean bool(byte value) {
    if (value != 0 && value != 1) {
      throw new UnexpectedCallError("unexpected byte for Boolean");
    }
    return value == 1;
  }

  /** The message of a status with code 2; the buffer is taken. */
  static String message(CTypes.SyncBuffer buffer) {
    byte[] bytes = Buffers.take(buffer);
    try {
      return utf8(bytes, 0, bytes.length);
    } catch (UnexpectedCallError notUtf8) {
      return new String(bytes, StandardCharsets.UTF_8);
    }
  }

  /** A Java string as UTF-8; unpaired surrogates have no UTF-8 form and are refused. */
  static byte[] utf8(String value) {
    if (isAscii(value)) {
      return value.getBytes(StandardCharsets.ISO_8859_1);
    }
    try {
      ByteBuffer encoded = StandardCharsets.UTF_8.newEncoder()
          .onMalformedInput(CodingErrorAction.REPORT)
          .onUnmappableCharacter(CodingErrorAction.REPORT)
          .encode(CharBuffer.wrap(value));
      byte[] bytes = new byte[encoded.remaining()];
      encoded.get(bytes);
      return bytes;
    } catch (CharacterCodingException unpaired) {
      throw new IllegalArgumentException("a string with an unpaired surrogate has no UTF-8 form");
    }
  }

  static String utf8(byte[] bytes) {
    return utf8(bytes, 0, bytes.length);
  }

  /** UTF-8 bytes as a string; anything that is not UTF-8 is refused. */
  static String utf8(byte[] bytes, int offset, int length) {
    if (isAscii(bytes, offset, length)) {
      return new String(bytes, offset, length, StandardCharsets.ISO_8859_1);
    }
    try {
      return StandardCharsets.UTF_8.newDecoder()
          .onMalformedInput(CodingErrorAction.REPORT)
          .onUnmappableCharacter(CodingErrorAction.REPORT)
          .decode(ByteBuffer.wrap(bytes, offset, length))
          .toString();
    } catch (CharacterCodingException malformed) {
      throw new UnexpectedCallError("invalid UTF-8 in String");
    }
  }

  private static boolean isAscii(String value) {
    for (int i = 0; i < value.length(); i++) {
      if (value.charAt(i) >= 0x80) {
        return false;
      }
    }
    return true;
  }

  private static boolean isAscii(byte[] bytes, int offset, int length) {
    for (int i = offset; i < offset + length; i++) {
      if (bytes[i] < 0) {
        return false;
      }
    }
    return true;
  }
}
