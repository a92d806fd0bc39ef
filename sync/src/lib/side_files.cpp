#include "lib/side_files.h"

#include "port/local_file.h"

namespace tavorin::sync {
namespace {

// A hash file holds 64 digits. Anything far longer was not written by a
// download, and reading it whole would only cost memory.
constexpr std::size_t kHashFileLimit = 4096;

// Length of the sequence that `lead` starts, or 0 for a byte that starts none.
int sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

}  // namespace

bool is_utf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    int length = sequence_length(lead);
    if (length == 0 || i + static_cast<std::size_t>(length) > text.size()) return false;
    for (int k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0xc0) != 0x80) return false;
    }
    auto second = static_cast<unsigned char>(text[i + 1 < text.size() ? i + 1 : i]);
    // Overlong three- and four-byte forms, surrogates, and beyond U+10FFFF.
    if (lead == 0xe0 && second < 0xa0) return false;
    if (lead == 0xed && second > 0x9f) return false;
    if (lead == 0xf0 && second < 0x90) return false;
    if (lead == 0xf4 && second > 0x8f) return false;
    i += static_cast<std::size_t>(length);
  }
  return true;
}

ResumePoint find_resume_point(const SideFiles& files) {
  std::optional<std::string> hash = port::read_small_file(files.hash, kHashFileLimit);
  if (!hash || !is_utf8(*hash)) return {};
  return {port::file_length(files.partial).value_or(0), std::move(hash)};
}

}  // namespace tavorin::sync
