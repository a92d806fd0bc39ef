package @PACKAGE@;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Optional;
import java.util.function.Function;

/**
 * Reads values in the interface's byte encoding, strictly: a value must use
 * up its bytes exactly, tags and booleans must be 0 or 1, counts must not be
 * negative and strings must be UTF-8. Every failure is an {@link
 * UnexpectedCallError} with the same wording as the library's own decoder.
 */
final class ValueReader {
  private final byte[] bytes;
  private int position;

  ValueReader(byte[] bytes) {
    this.bytes = bytes;
  }

  /** Fails unless every byte was read. */
  void finish() {
    if (position != bytes.length) {
      throw new UnexpectedCallError("junk data left in buffer after lifting (count: " + (bytes.length - position) + ")");
    }
  }

  boolean bool() {
    int value = u8();
    if (value > 1) {
      throw new UnexpectedCallError("unexpected byte for Boolean");
    }
    return value == 1;
  }

  int u8() {
    need(1);
    return bytes[position++] & 0xFF;
  }

  byte i8() {
    return (byte) u8();
  }

  int u16() {
    return (int) integer(2);
  }

  short i16() {
    return (short) integer(2);
  }

  long u32() {
    return integer(4);
  }

  int i32() {
    return (int) integer(4);
  }

  /** An unsigned 64-bit value, as the bits of a long. */
  long u64() {
    return integer(8);
  }

  long i64() {
    return integer(8);
  }

  float f32() {
    return Float.intBitsToFloat((int) integer(4));
  }

  double f64() {
    return Double.longBitsToDouble(integer(8));
  }

  String string() {
    int count = i32();
    if (count < 0) {
      throw new UnexpectedCallError("unexpected negative length for String");
    }
    need(count);
    String value = Values.utf8(bytes, position, count);
    position += count;
    return value;
  }

  byte[] bytes() {
    int count = i32();
    if (count < 0) {
      throw new UnexpectedCallError("unexpected negative count for Sequence");
    }
    need(count);
    byte[] value = java.util.Arrays.copyOfRange(bytes, position, position + count);
    position += count;
    return value;
  }

  <T> Optional<T> optional(Function<ValueReader, T> element) {
    switch (u8()) {
      case 0:
        return Optional.empty();
      case 1:
        return Optional.of(element.apply(this));
      default:
        throw new UnexpectedCallError("unexpected tag byte for Option");
    }
  }

  <T> List<T> sequence(Function<ValueReader, T> element) {
    int count = i32();
    if (count < 0) {
      throw new UnexpectedCallError("unexpected negative count for Sequence");
    }
    // Never more room than the bytes left could fill: a hostile count cannot allocate.
    List<T> values = new ArrayList<>(Math.min(count, bytes.length - position));
    for (int i = 0; i < count; i++) {
      values.add(element.apply(this));
    }
    return Collections.unmodifiableList(values);
  }

  private long integer(int size) {
    need(size);
    long value = 0;
    for (int i = 0; i < size; i++) {
      value = (value << 8) | (bytes[position++] & 0xFF);
    }
    return value;
  }

  private void need(int count) {
    int remaining = bytes.length - position;
    if (remaining < count) {
      throw new UnexpectedCallError("not enough bytes remaining in buffer (" + remaining + " < " + count + ")");
    }
  }
}
