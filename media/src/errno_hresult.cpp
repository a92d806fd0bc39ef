#include "errno_hresult.h"

#include <cerrno>
#include <cstdint>

namespace tavorin::media {
namespace {

struct Equivalent {
  int error;
  std::uint32_t win32;
};

// Win32 error codes of the same meaning.
constexpr Equivalent kEquivalents[] = {
    {ENOENT, 2},           // ERROR_FILE_NOT_FOUND
    {EACCES, 5},           // ERROR_ACCESS_DENIED
    {EPERM, 5},            // ERROR_ACCESS_DENIED
    {ENOMEM, 14},          // ERROR_OUTOFMEMORY
    {EINVAL, 87},          // ERROR_INVALID_PARAMETER
    {EPIPE, 109},          // ERROR_BROKEN_PIPE
    {EBUSY, 170},          // ERROR_BUSY
    {EEXIST, 183},         // ERROR_ALREADY_EXISTS
    {ETIMEDOUT, 1460},     // ERROR_TIMEOUT
    {ECONNREFUSED, 1225},  // ERROR_CONNECTION_REFUSED
    {ENOTCONN, 2250},      // ERROR_NOT_CONNECTED
    {ECONNRESET, 64},      // ERROR_NETNAME_DELETED
    {ENOTDIR, 267},        // ERROR_DIRECTORY
    {EISDIR, 5},           // ERROR_ACCESS_DENIED, as opening a directory gives
};

}  // namespace

HResult hresult_from_errno(int error) {
  if (error <= 0) return kFail;
  for (const Equivalent& equivalent : kEquivalents) {
    if (equivalent.error == error) return hresult_from_win32(equivalent.win32);
  }
  return hresult_from_win32(static_cast<std::uint32_t>(error));
}

}  // namespace tavorin::media
