// A stand-in for the app in the demo: loads tavorin_media as the app does,
// shows a song, and prints each button press that reaches its callback.
// Runs until its standard input ends; prints "ready" once the song is shown.
#include <dlfcn.h>

#include <cstdio>

#include "tavorin_media.h"

namespace {

const char* button_name(int32_t button) {
  switch (button) {
    case TM_BUTTON_PLAY: return "play";
    case TM_BUTTON_PAUSE: return "pause";
    case TM_BUTTON_STOP: return "stop";
    default: return "other";
  }
}

decltype(&tm_status) set_status = nullptr;

// Answers play and pause as a player would: by reporting its new state.
void on_button(int32_t button) {
  std::printf("host: callback got button %d (%s)\n", button, button_name(button));
  std::fflush(stdout);
  if (button == TM_BUTTON_PLAY) set_status(TM_STATUS_PLAYING);
  if (button == TM_BUTTON_PAUSE) set_status(TM_STATUS_PAUSED);
  if (button == TM_BUTTON_STOP) set_status(TM_STATUS_STOPPED);
}

}  // namespace

int main() {
  void* library = dlopen(TAVORIN_MEDIA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "demo: %s\n", dlerror());
    return 1;
  }
  auto start = reinterpret_cast<decltype(&tm_start)>(dlsym(library, "tm_start"));
  auto song = reinterpret_cast<decltype(&tm_song)>(dlsym(library, "tm_song"));
  auto stop = reinterpret_cast<decltype(&tm_stop)>(dlsym(library, "tm_stop"));
  set_status = reinterpret_cast<decltype(&tm_status)>(dlsym(library, "tm_status"));

  int32_t result = start(nullptr, on_button);
  std::printf("host: tm_start -> 0x%08x\n", static_cast<unsigned>(result));
  if (result != 0) return 1;
  result = song(u"Morning Tide", u"The Tavorin Trio", u"Harbour Lights", u"https://example.com/cover.png");
  std::printf("host: tm_song -> 0x%08x\n", static_cast<unsigned>(result));
  result = set_status(TM_STATUS_PAUSED);
  std::printf("host: tm_status(paused) -> 0x%08x\nready\n", static_cast<unsigned>(result));
  std::fflush(stdout);

  while (std::fgetc(stdin) != EOF) {
  }
  stop();
  std::printf("host: tm_stop\n");
  return 0;
}
