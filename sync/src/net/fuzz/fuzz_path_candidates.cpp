// The candidates frame a remote sends inside a relayed connection: any bytes
// at all. Nothing crashes, an accepted frame carries at most the cap, and
// it writes back to the same bytes.
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "net/path_candidates.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto named = tavorin::net::parse_path_candidates({data, size});
  if (!named) return 0;
  if (named->size() > tavorin::net::kMaxPathCandidates) std::abort();
  const auto again = tavorin::net::path_candidates_frame(*named);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  (void)tavorin::net::candidates_to_probe(*named, true);
  return 0;
}
