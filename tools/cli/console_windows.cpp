/*
 * The C runtime's _isatty accepts any character device, so NUL counts too.
 */
#include <io.h>

#include <cstdio>

#include "console.h"

namespace tavorin::cli {

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

}  // namespace tavorin::cli
