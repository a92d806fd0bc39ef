// The host's side of ServiceLink for tests: starting a link, asking for ports
// and adding addresses through the loaded library's exports, with futures
// driven to their end as the host's bindings drive them.
#pragma once

#include <algorithm>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "async_host.h"
#include "loaded_library.h"
#include "testkit/host_codec.h"
#include "tavorin_sync/tavorin_sync_servicelink.h"

namespace tavorin::testing {

// A call's outcome as the host sees it: the status code, and for code 1 the
// SyncError's variant and message, for code 2 the message.
struct HostOutcome {
  int8_t code = TAVORIN_STATUS_OK;
  int32_t variant = 0;
  std::string message;
};

inline HostOutcome outcome_of(TavorinCallStatus& status) {
  HostOutcome out;
  out.code = status.code;
  if (status.code == TAVORIN_STATUS_OK) return out;
  out.message = consume_text(status.error_buf);
  if (status.code != TAVORIN_STATUS_ERROR) return out;
  const testkit::SyncErrorValue error = testkit::decode_sync_error(out.message);
  out.variant = error.variant;
  out.message = error.message;
  return out;
}

// The serialised form of a sequence of bytes.
inline Bytes serialised_bytes(const Bytes& raw) {
  const std::string wire = testkit::Encoder().str(std::string(raw.begin(), raw.end())).bytes();
  return Bytes(wire.begin(), wire.end());
}

template <class T>
struct Completed {
  T value{};
  HostOutcome outcome;
  bool ready_in_first_poll = false;  // the first poll called back READY before returning
};

// Drives a future of family `family` to its end and frees it.
template <class T>
Completed<T> complete_future(const std::string& family, uint64_t future) {
  const auto& library = async_host::production();
  Completed<T> done;
  {
    testkit::Continuations first;
    library.fn<void(uint64_t, TavorinContinuationCallback, uint64_t)>("ffi_tavorin_sync_future_poll_" + family)(
        future, &testkit::Continuations::callback, first.data());
    done.ready_in_first_poll = first.count() == 1 && first.last() == TAVORIN_POLL_READY;
    if (!done.ready_in_first_poll) {
      EXPECT_TRUE(first.wait_for(1, std::chrono::seconds(60)));
      if (first.last() != TAVORIN_POLL_READY) async_host::expect_ready(library, family, future);
    }
  }
  TavorinCallStatus status = fresh_status();
  done.value = library.fn<T(uint64_t, TavorinCallStatus*)>("ffi_tavorin_sync_future_complete_" + family)(future, &status);
  done.outcome = outcome_of(status);
  library.fn<void(uint64_t)>("ffi_tavorin_sync_future_free_" + family)(future);
  return done;
}

// The exports, called as the host calls them (clone, then pass the clone).
class HostServiceLink {
 public:
  static Completed<uint64_t> start(const Bytes& key_wire) {
    auto fn = shipped().fn<uint64_t(TavorinSyncBuffer)>("tavorin_sync_fn_constructor_servicelink_start");
    return complete_future<uint64_t>("u64", fn(host_buffer(key_wire)));
  }

  explicit HostServiceLink(const Bytes& secret) {
    auto started = start(serialised_bytes(secret));
    EXPECT_EQ(started.outcome.code, TAVORIN_STATUS_OK) << started.outcome.message;
    handle_ = started.value;
  }
  ~HostServiceLink() {
    TavorinCallStatus status = fresh_status();
    if (handle_) shipped().fn<void(uint64_t, TavorinCallStatus*)>("tavorin_sync_fn_free_servicelink")(handle_, &status);
  }
  HostServiceLink(const HostServiceLink&) = delete;
  HostServiceLink& operator=(const HostServiceLink&) = delete;

  std::string device_id() const {
    TavorinCallStatus status = fresh_status();
    auto fn = shipped().fn<TavorinSyncBuffer(uint64_t, TavorinCallStatus*)>(
        "tavorin_sync_fn_method_servicelink_device_id");
    TavorinSyncBuffer id = fn(clone(), &status);
    EXPECT_EQ(status.code, TAVORIN_STATUS_OK);
    return consume_text(id);
  }

  // Starts the call now; complete_future<uint16_t>("u16", ...) finishes it.
  uint64_t start_port(const std::string& service) const {
    auto fn = shipped().fn<uint64_t(uint64_t, TavorinSyncBuffer)>("tavorin_sync_fn_method_servicelink_port");
    return fn(clone(), host_buffer(service));
  }
  Completed<uint16_t> port(const std::string& service) const {
    return complete_future<uint16_t>("u16", start_port(service));
  }

  HostOutcome add_service_address(const std::string& json) const {
    TavorinCallStatus status = fresh_status();
    auto fn = shipped().fn<void(uint64_t, TavorinSyncBuffer, TavorinCallStatus*)>(
        "tavorin_sync_fn_method_servicelink_add_service_address");
    fn(clone(), host_buffer(json), &status);
    return outcome_of(status);
  }

 private:
  uint64_t clone() const {
    return shipped().fn<uint64_t(uint64_t)>("tavorin_sync_fn_clone_servicelink")(handle_);
  }
  uint64_t handle_ = 0;
};

}  // namespace tavorin::testing
