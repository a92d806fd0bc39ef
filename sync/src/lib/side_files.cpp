#include "lib/side_files.h"

#include "lib/utf8.h"
#include "port/local_file.h"

namespace tavorin::sync {
namespace {

// A hash file holds 64 digits. Anything far longer was not written by a
// download, and reading it whole would only cost memory.
constexpr std::size_t kHashFileLimit = 4096;

}  // namespace

ResumePoint find_resume_point(const SideFiles& files) {
  std::optional<std::string> hash = port::read_small_file(files.hash, kHashFileLimit);
  if (!hash || !is_valid_utf8(*hash)) return {};
  return {port::file_length(files.partial).value_or(0), std::move(hash)};
}

}  // namespace tavorin::sync
