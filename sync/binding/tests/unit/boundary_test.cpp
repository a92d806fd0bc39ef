// The fault boundary: which outcome becomes which status, and that nothing
// escapes a call.
#include "binding/boundary.h"

#include <gtest/gtest.h>

#include <string>

namespace tavorin::binding {
namespace {

using sync::Result;
using sync::SyncError;
using Bytes = std::vector<uint8_t>;

// call_sync writes nothing to the status on success, so a call has to start from OK with an empty
// buffer; a reused status would still show the code of the call before.
TavorinCallStatus fresh_status() { return TavorinCallStatus{TAVORIN_STATUS_OK, empty_buffer()}; }

// A fault's text fills the whole buffer, with no variant index or length in front, unlike a
// declared error, which has to be lifted as a SyncError.
std::string message_of(TavorinCallStatus& status) {
  Bytes bytes = take_buffer(status.error_buf);
  return std::string(bytes.begin(), bytes.end());
}

TEST(BoundaryTest, SuccessLeavesTheStatusUntouched) {
  TavorinCallStatus status = fresh_status();
  EXPECT_EQ(call_sync(&status, [] { return 7; }), 7);
  EXPECT_EQ(call_sync(&status, [] { return Result<int>(8); }), 8);
  call_sync(&status, [] {});
  EXPECT_EQ(status.code, TAVORIN_STATUS_OK);
  EXPECT_EQ(status.error_buf.data, nullptr);
}

// A declared error counts the same whether it comes back inside a Result or is thrown: the status
// becomes ERROR and an int result falls back to 0.
TEST(BoundaryTest, DeclaredErrorsAreSerialised) {
  auto returned = [] { return Result<int>(SyncError::not_found()); };
  auto thrown = []() -> int { throw SyncError::failed("x"); };
  auto returned_void = [] { return Result<void>(SyncError::unreachable()); };
  TavorinCallStatus status = fresh_status();
  EXPECT_EQ(call_sync(&status, returned), 0);
  EXPECT_EQ(status.code, TAVORIN_STATUS_ERROR);
  EXPECT_EQ(take_buffer(status.error_buf), (Bytes{0, 0, 0, 4}));

  status = fresh_status();
  EXPECT_EQ(call_sync(&status, thrown), 0);
  EXPECT_EQ(status.code, TAVORIN_STATUS_ERROR);
  // Variant index 1 in four big-endian bytes, the message length 1 in four more, then the text.
  // not_found above is index 4 alone, since it carries no message.
  EXPECT_EQ(take_buffer(status.error_buf), (Bytes{0, 0, 0, 1, 0, 0, 0, 1, 'x'}));

  status = fresh_status();
  call_sync(&status, returned_void);
  EXPECT_EQ(status.code, TAVORIN_STATUS_ERROR);
  EXPECT_EQ(lift<SyncError>(status.error_buf), SyncError::unreachable());
}

TEST(BoundaryTest, FaultsBecomeUnexpectedWithTheirText) {
  struct Case {
    const char* what;
    std::function<TavorinSyncBuffer()> body;
    std::string message;
  };
  // The thrown 42 is no std::exception and has no text to pass on, so a fixed one takes its place.
  // The byte 0xFF, which cannot occur in UTF-8, comes out as EF BF BD, the encoding of U+FFFD. In
  // the flag case the bool uses up the first byte and leaves one over, hence the count of 1.
  std::vector<Case> cases = {
      {"runtime_error", []() -> TavorinSyncBuffer { throw std::runtime_error("boom"); }, "boom"},
      {"no text", []() -> TavorinSyncBuffer { throw 42; }, "Unknown panic!"},
      {"bytes that are not UTF-8", []() -> TavorinSyncBuffer { throw std::runtime_error("last read: '\xff'"); },
       "last read: '\xEF\xBF\xBD'"},
      {"empty text", []() -> TavorinSyncBuffer { throw std::runtime_error(""); }, "Unknown panic!"},
      {"too long", []() -> TavorinSyncBuffer { throw LowerError("string too long to encode (1)"); },
       "string too long to encode (1)"},
      {"argument", [] { return lower(lift_arg<bool>("flag", make_buffer(Bytes{1, 0}))); },
       "Failed to convert arg 'flag':\njunk data left in buffer after lifting (count: 1)"},
      {"argument buffer", [] { return lower_raw_string(lift_string_arg("peer", TavorinSyncBuffer{0, 3, nullptr})); },
       "Failed to convert arg 'peer':\nnull buffer data with nonzero length"},
  };
  for (const auto& c : cases) {
    TavorinCallStatus status = fresh_status();
    TavorinSyncBuffer result = call_sync(&status, c.body);
    EXPECT_EQ(result.data, nullptr) << c.what;
    EXPECT_EQ(result.length, 0u) << c.what;
    EXPECT_EQ(status.code, TAVORIN_STATUS_UNEXPECTED) << c.what;
    EXPECT_EQ(message_of(status), c.message) << c.what;
  }
}

TEST(BoundaryTest, BufferInvariantsNameTheBrokenRule) {
  // Gives the third case a real address, so that it breaks only the rule of length against
  // capacity: the initialisers run capacity, length, data, which makes it length 2 in a capacity
  // of 1.
  uint8_t byte = 0;
  struct Case {
    TavorinSyncBuffer buffer;
    const char* message;
  };
  // The last case carries no library memory: check_buffer alone, nothing freed.
  for (const Case& c : {Case{{4, 0, nullptr}, "null buffer data with nonzero capacity"},
                        Case{{0, 4, nullptr}, "null buffer data with nonzero length"},
                        Case{{1, 2, &byte}, "buffer length (2) exceeds its capacity (1)"}}) {
    try {
      check_buffer(c.buffer);
      ADD_FAILURE() << c.message;
    } catch (const BufferError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  // A null pointer is allowed as long as length and capacity are both 0.
  EXPECT_NO_THROW(check_buffer(empty_buffer()));
}

}  // namespace
}  // namespace tavorin::binding
