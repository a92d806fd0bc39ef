/*
 * Lifts the process's soft descriptor limit to the hard one, say from 1,024 to 4,096; if the
 * system refuses, the old soft limit is reported.
 */
#include "port/open_file_limit.h"

#include <sys/resource.h>

namespace tavorin::port {

std::optional<size_t> raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<size_t>(limit.rlim_cur);
}

}  // namespace tavorin::port
