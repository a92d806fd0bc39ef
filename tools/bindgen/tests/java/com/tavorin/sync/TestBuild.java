package com.tavorin.sync;

import com.sun.jna.Native;
import com.sun.jna.NativeLibrary;

/**
 * The test-only operations of tavorin_sync_testing (the library under test
 * when a class needs them): gated futures, counters, the connect limit.
 * Their futures are driven by the bindings' own future machinery.
 */
final class TestBuild {
  private TestBuild() {}

  static {
    TavorinSync.load();
    Native.register(TestBuild.class, NativeLibrary.getInstance(System.getProperty(TavorinSync.LIBRARY_PROPERTY)));
  }

  static native void tavorin_sync_test_set_connect_limit_ms(int milliseconds);

  static native long tavorin_sync_test_gate_new();

  static native void tavorin_sync_test_gate_open(long gate);

  static native int tavorin_sync_test_gate_finished(long gate);

  static native void tavorin_sync_test_gate_free(long gate);

  static native long tavorin_sync_test_value_u64(long gate, long value);

  static native long tavorin_sync_test_keyed(CTypes.SyncBuffer.ByValue secretKey);

  static native int tavorin_sync_test_tokens_alive();

  static native void tavorin_sync_test_token_free(long token);

  static native long tavorin_sync_test_fault_void(byte declared);

  static native long tavorin_sync_test_fault_bool(byte declared);

  static native long tavorin_sync_test_fault_optional(byte declared);

  /** 1 on a library worker, 2 on its blocking pool, 0 elsewhere. */
  static native byte tavorin_sync_test_thread_kind();

  /** A future of a u64 that is {@code value} once {@code gate} opens (0: at once). */
  static java.util.concurrent.CompletableFuture<Long> value(long gate, long value) {
    return FutureCall.start(Futures.U64, tavorin_sync_test_value_u64(gate, value), v -> v, SyncError::read);
  }

  /** A token object from a key of {@code keyBytes} (a serialised byte sequence, taken as it is). */
  static java.util.concurrent.CompletableFuture<Token> keyed(byte[] keyBytes) {
    return FutureCall.start(Futures.U64, tavorin_sync_test_keyed(Buffers.of(keyBytes)), Token::new, SyncError::read);
  }

  /** A library object the test build counts, owned as the bindings own their objects. */
  static final class Token implements AutoCloseable {
    private final java.lang.ref.Cleaner.Cleanable cleanable;

    Token(long handle) {
      ObjectHandle owned = new ObjectHandle("Token", handle, h -> {
        throw new UnsupportedOperationException("tokens are never cloned");
      }, TestBuild::tavorin_sync_test_token_free);
      cleanable = owned.releaseWith(this);
    }

    @Override
    public void close() {
      cleanable.clean();
    }
  }
}
