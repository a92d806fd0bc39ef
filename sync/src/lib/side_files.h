// The files a song download leaves beside its destination between tries:
//   <dest>.partial       the first bytes of the song file, in order
//   <dest>.partial.hash  the hash the sender announced for those bytes: 64
//                        lower-case hex digits, no line ending
// The names append to the destination's full path text; no extension is
// replaced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavorin::sync {

struct SideFiles {
  std::string partial;
  std::string hash;

  static SideFiles beside(const std::string& dest) { return {dest + ".partial", dest + ".partial.hash"}; }
};

// Where a new try starts: the bytes already held and the hash announced for
// them, as a song request carries them.
struct ResumePoint {
  std::uint64_t offset = 0;
  std::optional<std::string> hash;

  bool operator==(const ResumePoint&) const = default;
};

// Reads the side files (blocking). A hash file that is missing, unreadable,
// not UTF-8 or implausibly long means there is no earlier hash, and the try
// starts at 0; otherwise its text is used exactly as read, with the length
// of the partial file (0 when that cannot be read).
ResumePoint find_resume_point(const SideFiles& files);

}  // namespace tavorin::sync
