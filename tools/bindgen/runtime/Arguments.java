package @PACKAGE@;

import java.util.ArrayList;
import java.util.List;

/**
 * What one call hands the library: argument buffers, host objects and the
 * clone of the object called. Until {@link #handOver} everything is still
 * the caller's, and close gives it back, so a call that fails before it
 * reaches the library leaks nothing; after it the library owns it all.
 */
final class Arguments implements AutoCloseable {
  private final List<CTypes.SyncBuffer> buffers = new ArrayList<>();
  private final List<Runnable> undo = new ArrayList<>();
  private boolean handedOver;

  /** A library buffer holding {@code bytes}. */
  CTypes.SyncBuffer.ByValue buffer(byte[] bytes) {
    CTypes.SyncBuffer.ByValue buffer = Buffers.of(bytes);
    buffers.add(buffer);
    return buffer;
  }

  /** A handle for a Java implementation of a callback interface. */
  <T> long hostObject(HostObjects<T> objects, T object) {
    if (object == null) {
      throw new NullPointerException("a callback object");
    }
    long handle = objects.insert(object);
    undo.add(() -> objects.release(handle));
    return handle;
  }

  /** The reference to {@code self} that the call consumes. */
  long self(ObjectHandle self) {
    long clone = self.cloneForCall();
    undo.add(() -> self.freeClone(clone));
    return clone;
  }

  /** Everything now belongs to the library: call the export right after. */
  void handOver() {
    handedOver = true;
  }

  @Override
  public void close() {
    if (handedOver) {
      return;
    }
    for (CTypes.SyncBuffer buffer : buffers) {
      Buffers.free(buffer);
    }
    for (Runnable step : undo) {
      step.run();
    }
  }
}
