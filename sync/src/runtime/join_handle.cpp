/*
 * Turns a task's exception into report text and starts tasks whose outcome nobody collects.
 */
#include "runtime/join_handle.h"

namespace tavorin::runtime {

std::string describe_task_fault(std::exception_ptr fault) {
  std::string text = "a background task failed: ";
  try {
    // Rethrown so that the handlers can sort it by type; fault must not be null.
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    text += e.what();
  } catch (...) {
    text += "it raised something that is not an exception";
  }
  return text;
}

void spawn_detached(asio::awaitable<void> task) {
  asio::co_spawn(Runtime::get().executor(), std::move(task), asio::detached);
}

}  // namespace tavorin::runtime
