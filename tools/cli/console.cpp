#include "console.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace tavorin::cli {
namespace {

volatile std::sig_atomic_t stop_requested = 0;
std::atomic<bool> input_ended{false};

extern "C" void request_stop(int) { stop_requested = 1; }

}  // namespace

void wait_until_stopped(bool or_end_of_input) {
  std::signal(SIGINT, request_stop);
  std::signal(SIGTERM, request_stop);
  if (or_end_of_input) {
    // Left blocked in its read when a signal ends the wait; the process ends soon after.
    std::thread([] {
      while (std::fgetc(stdin) != EOF) {
      }
      input_ended = true;
    }).detach();
  }
  while (!stop_requested && !input_ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

}  // namespace tavorin::cli
