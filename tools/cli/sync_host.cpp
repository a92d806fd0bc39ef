/*
 * Picks the path of the sync library and takes the option that names it out of the arguments.
 */
#include "sync_host.h"

#include <cstring>
#include <stdexcept>

namespace tavorin::cli {

std::string sync_library_path(int& argc, char** argv) {
#ifdef TAVORIN_SYNC_LIBRARY
  std::string path = TAVORIN_SYNC_LIBRARY;
#else
  std::string path = "libtavorin_sync.so";
#endif
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--library") != 0) continue;
    if (i + 1 >= argc) throw std::runtime_error("--library needs a path");
    path = argv[i + 1];
    // The last pass copies argv[argc], the closing null, so argv stays terminated.
    for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
    argc -= 2;
    break;
  }
  return path;
}

}  // namespace tavorin::cli
