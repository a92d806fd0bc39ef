// The sync library as this command line uses it: loaded at run time and
// called through the test kit's host, exactly as the host's generated
// bindings do. Subcommands that talk to tavorin_sync go through this only.
#pragma once

#include <string>

#include "testkit/futures.h"
#include "testkit/host_codec.h"
#include "testkit/host_records.h"
#include "testkit/sync_library.h"

namespace tavorin::cli {

using testkit::fresh_status;
using testkit::SyncCallError;
using testkit::SyncLibrary;

// Futures of the command line wait as long as their work takes.
template <class C>
C complete(const SyncLibrary& library, const std::string& family, uint64_t future) {
  return testkit::complete_future<C>(library, family, future, testkit::kNoLimit);
}

// The library built beside this program (TAVORIN_SYNC_LIBRARY), or the value
// of a `--library PATH` option, which is then removed from argv.
std::string sync_library_path(int& argc, char** argv);

}  // namespace tavorin::cli
