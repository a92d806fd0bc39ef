/*
 * POSIX isatty on the standard error descriptor, so redirected output reports false.
 */
#include <unistd.h>

#include "console.h"

namespace tavorin::cli {

bool stderr_is_terminal() { return isatty(STDERR_FILENO) != 0; }

}  // namespace tavorin::cli
