package @PACKAGE@;

/**
 * Buffers of the library's allocator: made from Java bytes, taken back into
 * Java bytes. Every buffer has exactly one owner; whoever takes one frees it.
 */
final class Buffers {
  private Buffers() {}

  /** A new library buffer holding {@code bytes}; the caller owns it. */
  static CTypes.SyncBuffer.ByValue of(byte[] bytes) {
    CTypes.CallStatus status = new CTypes.CallStatus();
    CTypes.SyncBuffer.ByValue buffer = Exports.buffer_alloc(bytes.length, status);
    Status.check(status);
    if (bytes.length > 0) {
      buffer.data.write(0, bytes, 0, bytes.length);
    }
    return buffer;
  }

  /** The bytes of a buffer the caller owns, which is freed. */
  static byte[] take(CTypes.SyncBuffer buffer) {
    if (buffer.length < 0 || buffer.length > Integer.MAX_VALUE) {
      free(buffer);
      throw new UnexpectedCallError("a buffer of " + Long.toUnsignedString(buffer.length) + " bytes is too long for Java");
    }
    byte[] bytes = buffer.length == 0 ? new byte[0] : buffer.data.getByteArray(0, (int) buffer.length);
    free(buffer);
    return bytes;
  }

  /** Gives a buffer the caller owns back to the library. */
  static void free(CTypes.SyncBuffer buffer) {
    if (buffer.data == null && buffer.capacity == 0 && buffer.length == 0) {
      return;
    }
    CTypes.CallStatus status = new CTypes.CallStatus();
    Exports.buffer_free(byValue(buffer), status);
    Status.check(status);
  }

  private static CTypes.SyncBuffer.ByValue byValue(CTypes.SyncBuffer buffer) {
    if (buffer instanceof CTypes.SyncBuffer.ByValue value) {
      return value;
    }
    CTypes.SyncBuffer.ByValue value = new CTypes.SyncBuffer.ByValue();
    value.capacity = buffer.capacity;
    value.length = buffer.length;
    value.data = buffer.data;
    return value;
  }
}
