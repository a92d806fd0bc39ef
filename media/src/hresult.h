// The HRESULT codes the bridge produces itself or tests for. The values are
// the platform's published ones; Linux builds carry them as plain constants.
#pragma once

#include <cstdint>

namespace tavorin::media {

using HResult = std::int32_t;

inline constexpr HResult kOk = 0;
inline constexpr HResult kFalse = 1;  // S_FALSE: success, nothing new
inline constexpr HResult kFail = static_cast<HResult>(0x80004005);              // E_FAIL
inline constexpr HResult kInvalidArgument = static_cast<HResult>(0x80070057);   // E_INVALIDARG
inline constexpr HResult kOutOfMemory = static_cast<HResult>(0x8007000E);       // E_OUTOFMEMORY
inline constexpr HResult kChangedMode = static_cast<HResult>(0x80010106);       // RPC_E_CHANGED_MODE
inline constexpr HResult kFileNotFound = static_cast<HResult>(0x80070002);      // ERROR_FILE_NOT_FOUND

constexpr bool failed(HResult result) { return result < 0; }

// A Win32 error code as an HRESULT in the Win32 facility (0x8007xxxx).
constexpr HResult hresult_from_win32(std::uint32_t code) {
  return code == 0 ? kOk : static_cast<HResult>((code & 0xFFFFu) | 0x80070000u);
}

}  // namespace tavorin::media
