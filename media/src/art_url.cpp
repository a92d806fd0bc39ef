/*
 * Turns a web address or a local file path into a picture URL, writing the output only once every
 * check has passed.
 */
#include "art_url.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "errno_hresult.h"

namespace tavorin::media {
namespace {

// The slash is included so that path separators stay readable.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

std::string percent_encoded(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep the shift within the table: a space becomes %20, and the byte 0xC3 becomes
  // %C3.
  for (unsigned char c : path) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

HResult art_url_from_web_address(std::string_view address, std::string& url) {
  std::size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return kInvalidArgument;
  std::string_view rest = address.substr(scheme_end + 3);
  if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') {
    return kInvalidArgument;
  }
  for (unsigned char c : address) {
    // Bytes from 0x80 up pass, so UTF-8 text is kept.
    if (c <= 0x20 || c == 0x7F) return kInvalidArgument;
  }
  url = address;
  return kOk;
}

HResult art_url_from_file(std::string_view path, std::string& url) {
  if (path.empty() || path.front() != '/') return kInvalidArgument;
  std::string name(path);
  // The system calls would stop at an embedded NUL and check a different path from the one in the
  // URL.
  if (name.find('\0') != std::string::npos) return kInvalidArgument;
  struct stat info {};
  if (::stat(name.c_str(), &info) != 0) return hresult_from_errno(errno);
  if (S_ISDIR(info.st_mode)) return hresult_from_errno(EISDIR);
  // Pipes, sockets and devices end here.
  if (!S_ISREG(info.st_mode)) return kFileNotFound;
  if (::access(name.c_str(), R_OK) != 0) return hresult_from_errno(errno);
  url = "file://" + percent_encoded(path);
  return kOk;
}

}  // namespace tavorin::media
