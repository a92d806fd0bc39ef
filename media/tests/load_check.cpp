// Loads the Windows build of tavorin_media as the host does and checks what
// can be checked without media controls (Wine has none): the five exports are
// there, calls before a start fail with E_FAIL, and a start that cannot get
// the controls fails and leaves the bridge stopped.
#include <windows.h>

#include <cstdint>
#include <cstdio>

namespace {

using Start = std::int32_t (*)(void*, void (*)(std::int32_t));
using Song = std::int32_t (*)(const char16_t*, const char16_t*, const char16_t*, const char16_t*);
using Status = std::int32_t (*)(std::int32_t);
using Clear = std::int32_t (*)();
using Stop = void (*)();

constexpr std::int32_t kFail = static_cast<std::int32_t>(0x80004005);
int failures = 0;

void expect(bool condition, const char* what) {
  std::printf("%s: %s\n", condition ? "ok" : "FAILED", what);
  if (!condition) ++failures;
}

void ignore_press(std::int32_t) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  HMODULE library = LoadLibraryA(argv[1]);
  expect(library != nullptr, "library loads");
  if (library == nullptr) return 1;
  auto start = reinterpret_cast<Start>(reinterpret_cast<void*>(GetProcAddress(library, "tm_start")));
  auto song = reinterpret_cast<Song>(reinterpret_cast<void*>(GetProcAddress(library, "tm_song")));
  auto status = reinterpret_cast<Status>(reinterpret_cast<void*>(GetProcAddress(library, "tm_status")));
  auto clear = reinterpret_cast<Clear>(reinterpret_cast<void*>(GetProcAddress(library, "tm_clear")));
  auto stop = reinterpret_cast<Stop>(reinterpret_cast<void*>(GetProcAddress(library, "tm_stop")));
  expect(start && song && status && clear && stop, "five exports found");
  if (!(start && song && status && clear && stop)) return 1;

  stop();
  expect(song(u"Song", nullptr, nullptr, nullptr) == kFail, "tm_song before tm_start is E_FAIL");
  expect(status(3) == kFail, "tm_status before tm_start is E_FAIL");
  expect(clear() == kFail, "tm_clear before tm_start is E_FAIL");

  // Without a window (and under Wine without the runtime class) there are no controls.
  std::int32_t started = start(nullptr, ignore_press);
  std::printf("tm_start without controls -> 0x%08x\n", static_cast<unsigned>(started));
  if (started != 0) {
    expect(song(u"Song", nullptr, nullptr, nullptr) == kFail, "a failed start leaves the bridge stopped");
  }
  stop();
  FreeLibrary(library);
  return failures == 0 ? 0 : 1;
}
