// The buffer functions, driven through the loaded library.
#include <gtest/gtest.h>

#include <cstring>

#include "loaded_library.h"

namespace tavorin::testing {
namespace {

using AllocFn = TavorinSyncBuffer(uint64_t, TavorinCallStatus*);
using FromBytesFn = TavorinSyncBuffer(TavorinHostBytes, TavorinCallStatus*);
using ReserveFn = TavorinSyncBuffer(TavorinSyncBuffer, uint64_t, TavorinCallStatus*);
using FreeFn = void(TavorinSyncBuffer, TavorinCallStatus*);

class BufferExportsTest : public ::testing::Test {
 protected:
  AllocFn* alloc = shipped().fn<AllocFn>("ffi_tavorin_sync_buffer_alloc");
  FromBytesFn* from_bytes = shipped().fn<FromBytesFn>("ffi_tavorin_sync_buffer_from_bytes");
  ReserveFn* reserve = shipped().fn<ReserveFn>("ffi_tavorin_sync_buffer_reserve");
  FreeFn* free_buffer = shipped().fn<FreeFn>("ffi_tavorin_sync_buffer_free");
};

// Alloc gives zeroed bytes, capacity = length; size 0 is an empty buffer.
TEST_F(BufferExportsTest, AllocGivesZeroedBuffers) {
  for (uint64_t size : {0u, 1u, 4096u}) {
    TavorinCallStatus status = fresh_status();
    TavorinSyncBuffer buffer = alloc(size, &status);
    EXPECT_EQ(status.code, TAVORIN_STATUS_OK);
    EXPECT_EQ(buffer.capacity, size);
    EXPECT_EQ(buffer.length, size);
    EXPECT_EQ(consume(buffer), Bytes(size, 0));
  }
}

// From-bytes copies the host's bytes; the empty view may have null data.
TEST_F(BufferExportsTest, FromBytesCopies) {
  Bytes source{1, 2, 3};
  TavorinCallStatus status = fresh_status();
  TavorinSyncBuffer buffer = from_bytes({3, source.data()}, &status);
  source[0] = 9;
  EXPECT_EQ(status.code, TAVORIN_STATUS_OK);
  EXPECT_EQ(buffer.capacity, 3u);
  EXPECT_EQ(consume(buffer), (Bytes{1, 2, 3}));

  TavorinSyncBuffer empty = from_bytes({0, nullptr}, &status);
  EXPECT_EQ(status.code, TAVORIN_STATUS_OK);
  EXPECT_EQ(empty.length, 0u);
  free_buffer(empty, &status);
}

// Invalid host views fail with STATUS_UNEXPECTED and a zeroed result.
TEST_F(BufferExportsTest, FromBytesRejectsInvalidViews) {
  uint8_t byte = 7;
  struct Case {
    TavorinHostBytes view;
    const char* message;
  };
  for (const Case& c : {Case{{-1, &byte}, "host bytes with a negative length (-1)"},
                        Case{{2, nullptr}, "host bytes with null data and a nonzero length"}}) {
    TavorinCallStatus status = fresh_status();
    TavorinSyncBuffer buffer = from_bytes(c.view, &status);
    EXPECT_EQ(status.code, TAVORIN_STATUS_UNEXPECTED);
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(consume_text(status.error_buf), c.message);
  }
}

// Reserve keeps the contents and grows the capacity, never the length.
TEST_F(BufferExportsTest, ReserveKeepsContents) {
  TavorinCallStatus status = fresh_status();
  TavorinSyncBuffer buffer = reserve(host_buffer("abc"), 1000, &status);
  EXPECT_EQ(status.code, TAVORIN_STATUS_OK);
  EXPECT_GE(buffer.capacity, 1003u);
  EXPECT_EQ(buffer.length, 3u);
  std::memset(buffer.data + 3, 'x', 1000);  // the reserved room is writable
  buffer.length = 1003;
  EXPECT_EQ(consume_text(buffer), "abc" + std::string(1000, 'x'));

  TavorinSyncBuffer from_empty = reserve({0, 0, nullptr}, 8, &status);
  EXPECT_EQ(status.code, TAVORIN_STATUS_OK);
  EXPECT_GE(from_empty.capacity, 8u);
  EXPECT_EQ(from_empty.length, 0u);
  free_buffer(from_empty, &status);
}

// An inconsistent buffer given back is refused with the broken rule's name,
// by reserve and by free alike.
TEST_F(BufferExportsTest, InconsistentBuffersNameTheRule) {
  struct Case {
    uint64_t capacity, length;
    bool with_data;
    const char* message;
  };
  for (bool freeing : {false, true}) {
    for (const Case& c : {Case{8, 0, false, "null buffer data with nonzero capacity"},
                          Case{0, 8, false, "null buffer data with nonzero length"},
                          Case{3, 4, true, "buffer length (4) exceeds its capacity (3)"}}) {
      TavorinSyncBuffer buffer{c.capacity, c.length, nullptr};
      if (c.with_data) buffer.data = alloc(c.capacity, nullptr).data;
      TavorinCallStatus status = fresh_status();
      if (freeing) {
        free_buffer(buffer, &status);
      } else {
        EXPECT_EQ(reserve(buffer, 1, &status).data, nullptr);
      }
      EXPECT_EQ(status.code, TAVORIN_STATUS_UNEXPECTED) << c.message;
      EXPECT_EQ(consume_text(status.error_buf), c.message);
    }
  }
}

}  // namespace
}  // namespace tavorin::testing
