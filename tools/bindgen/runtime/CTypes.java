package @PACKAGE@;

import com.sun.jna.Callback;
import com.sun.jna.Pointer;
import com.sun.jna.Structure;

/**
 * The interface's C-level records as JNA sees them, laid out with the
 * platform's natural alignment: the library's byte buffer, the status every
 * synchronous call and completion writes, and the continuation callback of
 * the future protocol. JNA needs the structures public; the outer class keeps
 * them inside this package.
 */
final class CTypes {
  private CTypes() {}

  static final byte STATUS_OK = 0;
  static final byte STATUS_ERROR = 1;
  static final byte STATUS_UNEXPECTED = 2;
  static final byte STATUS_CANCELLED = 3;

  static final byte POLL_READY = 0;
  static final byte POLL_AGAIN = 1;

  /** Memory of the library's allocator: capacity, bytes in use, start. */
  @Structure.FieldOrder({"capacity", "length", "data"})
  public static class SyncBuffer extends Structure {
    public long capacity;
    public long length;
    public Pointer data;

    public SyncBuffer() {}

    /** A view of a buffer the library placed at {@code memory}. */
    public SyncBuffer(Pointer memory) {
      super(memory);
    }

    /** The form in which buffers are passed and returned. */
    public static class ByValue extends SyncBuffer implements Structure.ByValue {
      public ByValue() {}
    }
  }

  /** The outcome of one call: a code and, for codes 1 and 2, a buffer the host then owns. */
  @Structure.FieldOrder({"code", "error_buf"})
  public static class CallStatus extends Structure {
    public byte code;
    public SyncBuffer error_buf;

    /** A zeroed status, as every call starts with. */
    public CallStatus() {}

    /** A view of a status the library handed to a callback. */
    public CallStatus(Pointer memory) {
      super(memory);
    }
  }

  /** Told by the library when a future is worth polling again, or ready. */
  interface Continuation extends Callback {
    void invoke(long callbackData, byte pollCode);
  }
}
