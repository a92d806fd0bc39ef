package @PACKAGE@;

import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicLong;

/**
 * The Java objects of one callback interface that the library holds, by
 * the odd handles it knows them by. An object stays here, strongly held,
 * until the library calls the table's free entry for its handle.
 */
final class HostObjects<T> {
  private final String type;
  private final ConcurrentHashMap<Long, T> objects = new ConcurrentHashMap<>();
  private final AtomicLong next = new AtomicLong();

  HostObjects(String type) {
    this.type = type;
  }

  /** A new odd handle for {@code object}, which the library then owns. */
  long insert(T object) {
    long handle = (next.incrementAndGet() << 1) | 1;
    objects.put(handle, object);
    return handle;
  }

  T get(long handle) {
    T object = objects.get(handle);
    if (object == null) {
      throw new IllegalStateException("no " + type + " has handle " + Long.toUnsignedString(handle));
    }
    return object;
  }

  /** The table's clone entry: another handle to the same object. */
  long cloneHandle(long handle) {
    return insert(get(handle));
  }

  /** The table's free entry, or a handle the library never got. */
  void release(long handle) {
    objects.remove(handle);
  }

  /** How many handles the library holds now. */
  int held() {
    return objects.size();
  }
}
