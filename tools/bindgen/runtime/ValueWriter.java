package @PACKAGE@;

import java.util.Arrays;
import java.util.List;
import java.util.Optional;
import java.util.function.BiConsumer;

/**
 * Writes values in the interface's byte encoding: integers big-endian,
 * strings and sequences as an i32 count followed by their bytes or
 * elements, optionals as a tag byte 0 or 1, records field by field.
 */
final class ValueWriter {
  private byte[] bytes = new byte[64];
  private int length;

  byte[] toByteArray() {
    return Arrays.copyOf(bytes, length);
  }

  void bool(boolean value) {
    u8(value ? 1 : 0);
  }

  void u8(int value) {
    room(1);
    bytes[length++] = (byte) value;
  }

  void i8(byte value) {
    u8(value);
  }

  void u16(int value) {
    if (value < 0 || value > 0xFFFF) {
      throw new IllegalArgumentException(value + " does not fit an unsigned 16-bit value");
    }
    integer(value, 2);
  }

  void i16(short value) {
    integer(value, 2);
  }

  void u32(long value) {
    if (value < 0 || value > 0xFFFF_FFFFL) {
      throw new IllegalArgumentException(value + " does not fit an unsigned 32-bit value");
    }
    integer(value, 4);
  }

  void i32(int value) {
    integer(value, 4);
  }

  /** An unsigned 64-bit value, given as the bits of a long. */
  void u64(long value) {
    integer(value, 8);
  }

  void i64(long value) {
    integer(value, 8);
  }

  void f32(float value) {
    integer(Float.floatToRawIntBits(value), 4);
  }

  void f64(double value) {
    integer(Double.doubleToRawLongBits(value), 8);
  }

  void string(String value) {
    raw(Values.utf8(value));
  }

  void bytes(byte[] value) {
    raw(value);
  }

  <T> void optional(Optional<T> value, BiConsumer<ValueWriter, T> element) {
    if (value.isPresent()) {
      u8(1);
      element.accept(this, value.get());
    } else {
      u8(0);
    }
  }

  <T> void sequence(List<T> values, BiConsumer<ValueWriter, T> element) {
    i32(values.size());
    for (T value : values) {
      element.accept(this, value);
    }
  }

  private void raw(byte[] value) {
    i32(value.length);
    room(value.length);
    System.arraycopy(value, 0, bytes, length, value.length);
    length += value.length;
  }

  private void integer(long value, int size) {
    room(size);
    for (int shift = (size - 1) * 8; shift >= 0; shift -= 8) {
      bytes[length++] = (byte) (value >>> shift);
    }
  }

  private void room(int more) {
    if (more > Integer.MAX_VALUE - 8 - length) {
      throw new IllegalArgumentException("a value too long to encode");
    }
    if (length + more > bytes.length) {
      bytes = Arrays.copyOf(bytes, (int) Math.min(Integer.MAX_VALUE - 8L, Math.max(length + more, 2L * bytes.length)));
    }
  }
}
