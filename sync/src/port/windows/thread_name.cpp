/*
 * Names the calling thread through a system function looked up once, on the first call, and does
 * nothing where it is missing.
 */
#include "port/thread_name.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace tavorin::port {

void name_this_thread(const char* name) {
  // Looked up at run time: Windows before 10 (1607) lacks it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  // kernel32 stays loaded while the process lives, so the cached pointer remains valid.
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!set_description) return;
  const std::wstring wide(name, name + std::char_traits<char>::length(name));  // ASCII
  set_description(GetCurrentThread(), wide.c_str());
}

}  // namespace tavorin::port
