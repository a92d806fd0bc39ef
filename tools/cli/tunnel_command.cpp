// tavorin tunnel: opens a local port to a service on the peer network through
// the sync library's ServiceLink, prints the port and keeps the link up until
// the process is stopped.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "command.h"
#include "sync_library.h"
#include "tavorin_sync/tavorin_sync_async.h"

namespace tavorin::cli {
namespace {

// Waits for a future's continuation, as the host's bindings do.
class Wakeup {
 public:
  static void callback(uint64_t data, int8_t code) {
    auto* self = reinterpret_cast<Wakeup*>(data);
    std::lock_guard lock(self->mutex_);
    self->code_ = code;
    self->called_ = true;
    self->changed_.notify_all();
  }
  int8_t wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return called_; });
    return code_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool called_ = false;
  int8_t code_ = 0;
};

// Polls a future until it is ready, completes and frees it.
template <class T>
T await_future(const SyncLibrary& library, const std::string& family, uint64_t future) {
  auto poll = library.function<void(uint64_t, TavorinContinuationCallback, uint64_t)>(
      ("ffi_tavorin_sync_future_poll_" + family).c_str());
  for (;;) {
    Wakeup wakeup;
    poll(future, &Wakeup::callback, reinterpret_cast<uint64_t>(&wakeup));
    if (wakeup.wait() == TAVORIN_POLL_READY) break;
  }
  TavorinCallStatus status = fresh_status();
  T value = library.function<T(uint64_t, TavorinCallStatus*)>(("ffi_tavorin_sync_future_complete_" + family).c_str())(
      future, &status);
  library.function<void(uint64_t)>(("ffi_tavorin_sync_future_free_" + family).c_str())(future);
  library.check(status);
  return value;
}

int usage() {
  std::fprintf(stderr, "usage: tavorin tunnel SERVICE_ID [--service-address JSON] [--library PATH]\n");
  return 2;
}

int tunnel(int argc, char** argv) {
  try {
    SyncLibrary library(SyncLibrary::path_from_arguments(argc, argv));
    std::string service, address;
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--service-address") == 0 && i + 1 < argc) {
        address = argv[++i];
      } else if (service.empty() && argv[i][0] != '-') {
        service = argv[i];
      } else {
        return usage();
      }
    }
    if (service.empty()) return usage();

    // A service key of this run's own, already in the serialised form start takes.
    TavorinCallStatus status = fresh_status();
    auto key = library.function<TavorinSyncBuffer(TavorinCallStatus*)>("tavorin_sync_fn_func_generate_secret_key")(&status);
    library.check(status);
    auto wire = library.take(key);
    std::string key_bytes(wire.begin(), wire.end());

    auto start = library.function<uint64_t(TavorinSyncBuffer)>("tavorin_sync_fn_constructor_servicelink_start");
    uint64_t link = await_future<uint64_t>(library, "u64", start(library.buffer_from(key_bytes)));
    auto clone = library.function<uint64_t(uint64_t)>("tavorin_sync_fn_clone_servicelink");

    auto device_id = library.function<TavorinSyncBuffer(uint64_t, TavorinCallStatus*)>(
        "tavorin_sync_fn_method_servicelink_device_id");
    status = fresh_status();
    std::string id = library.take_string(device_id(clone(link), &status));
    library.check(status);

    if (!address.empty()) {
      auto add = library.function<void(uint64_t, TavorinSyncBuffer, TavorinCallStatus*)>(
          "tavorin_sync_fn_method_servicelink_add_service_address");
      status = fresh_status();
      add(clone(link), library.buffer_from(address), &status);
      library.check(status);
    }
    auto port = library.function<uint64_t(uint64_t, TavorinSyncBuffer)>("tavorin_sync_fn_method_servicelink_port");
    uint16_t local = await_future<uint16_t>(library, "u16", port(clone(link), library.buffer_from(service)));

    std::fprintf(stderr, "tavorin tunnel: this link is %s; connections to 127.0.0.1:%u reach %s\n", id.c_str(),
                 static_cast<unsigned>(local), service.c_str());
    std::printf("%u\n", static_cast<unsigned>(local));
    std::fflush(stdout);
    for (;;) pause();  // the link lives until the process is stopped
  } catch (const std::exception& error) {
    std::fprintf(stderr, "tavorin tunnel: %s\n", error.what());
    return 1;
  }
}

}  // namespace

TAVORIN_COMMAND("tunnel", "SERVICE_ID [--service-address JSON]  print a local port that reaches the service", tunnel);

}  // namespace tavorin::cli
