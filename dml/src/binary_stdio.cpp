/*
 * Keeps the Windows C runtime from altering newline bytes inside binary frames.
 */
#include "byte_stream.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace tavorin::dml {

void set_binary_stdio() {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
}

}  // namespace tavorin::dml
