#include "port/random_bytes.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>

namespace tavorin::port {
namespace {

// ProcessPrng is the system's generator on Windows 10 and later; it never
// fails. Older systems (and Wine) lack it and are served by BCryptGenRandom.
using ProcessPrngFn = BOOL(WINAPI*)(PBYTE, SIZE_T);

ProcessPrngFn find_process_prng() {
  HMODULE module = LoadLibraryExW(L"bcryptprimitives.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return nullptr;
  return reinterpret_cast<ProcessPrngFn>(reinterpret_cast<void (*)()>(GetProcAddress(module, "ProcessPrng")));
}

}  // namespace

void fill_random(std::span<uint8_t> out) {
  static const ProcessPrngFn process_prng = find_process_prng();
  if (process_prng) {
    if (process_prng(out.data(), out.size())) return;
  }
  while (!out.empty()) {
    const ULONG piece = static_cast<ULONG>(std::min<size_t>(out.size(), ULONG_MAX));
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out.data(), piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      throw RandomUnavailable("the system's random number generator is unavailable");
    out = out.subspan(piece);
  }
}

}  // namespace tavorin::port
