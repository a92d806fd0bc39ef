// The five exports and the process-wide state they share. Everything here is
// platform-neutral: the platform is reached only through MediaControls.
#include <atomic>
#include <memory>
#include <new>

#include "controls.h"
#include "tavorin_media.h"
#include "thumbnail.h"
#include "utf16.h"

namespace tavorin::media {
namespace {

struct BridgeState {
  std::unique_ptr<MediaControls> controls;  // empty when not started
  // Read by the button handler on the platform's event thread.
  std::atomic<tm_button_callback> callback{nullptr};
  EventToken token = 0;
};

// Destroyed when the library is unloaded: held controls are released there,
// without removing the registration or calling the callback.
BridgeState& state() {
  static BridgeState bridge;
  return bridge;
}

// The result as the host sees it: running out of memory is reported as E_FAIL.
HResult to_host(HResult result) { return result == kOutOfMemory ? kFail : result; }

// Runs an export's body so that nothing unwinds into the host.
template <typename Body>
HResult guarded(Body body) noexcept {
  try {
    return to_host(body());
  } catch (...) {
    return kFail;
  }
}

HResult on_button_pressed(ButtonEventArgs& args) {
  tm_button_callback callback = state().callback.load();
  if (callback == nullptr) return kOk;
  std::int32_t button = 0;
  HResult read = args.button(button);
  if (failed(read)) return read;
  callback(button);
  return kOk;
}

// Buttons offered, status closed, hidden: the state after every start.
HResult show_hidden_player(MediaControls& controls) {
  HResult result = controls.set_play_enabled(true);
  if (!failed(result)) result = controls.set_pause_enabled(true);
  if (!failed(result)) result = controls.set_stop_enabled(true);
  if (!failed(result)) result = controls.set_next_enabled(false);
  if (!failed(result)) result = controls.set_previous_enabled(false);
  if (!failed(result)) result = controls.set_playback_status(0);
  if (!failed(result)) result = controls.set_enabled(false);
  return result;
}

// A thumbnail that cannot be used leaves the song without a picture.
void try_set_thumbnail(MediaControls& controls, std::u16string_view thumbnail) {
  if (is_web_address(thumbnail)) {
    (void)controls.set_thumbnail_from_uri(thumbnail);
  } else {
    (void)controls.set_thumbnail_from_file(thumbnail);
  }
}

void stop() {
  BridgeState& bridge = state();
  if (!bridge.controls) return;
  (void)join_apartment();
  // The registration goes first, so no new press arrives once the callback is cleared.
  (void)bridge.controls->remove_button_pressed(bridge.token);
  (void)bridge.controls->set_enabled(false);
  bridge.callback.store(nullptr);
  bridge.controls.reset();
}

HResult start(void* window, tm_button_callback callback) {
  HResult joined = join_apartment();
  if (failed(joined) && joined != kChangedMode) return kFail;
  // A repeated start would otherwise leave the earlier registration behind,
  // and every press would reach the host once per start.
  stop();

  BridgeState& bridge = state();
  std::unique_ptr<MediaControls> controls;
  HResult result = open_controls(window, controls);
  if (failed(result)) return result;
  bridge.controls = std::move(controls);
  bridge.callback.store(callback);
  result = show_hidden_player(*bridge.controls);
  if (!failed(result)) result = bridge.controls->add_button_pressed(&on_button_pressed, bridge.token);
  if (failed(result)) {
    bridge.callback.store(nullptr);
    bridge.controls.reset();
    return result;
  }
  return kOk;
}

HResult song(const tm_char16* title, const tm_char16* artist, const tm_char16* album,
             const tm_char16* thumbnail) {
  MediaControls* controls = state().controls.get();
  if (controls == nullptr) return kFail;
  (void)join_apartment();
  HResult result = controls->clear_display();
  if (!failed(result)) result = controls->set_display_type(kDisplayTypeMusic);
  if (!failed(result) && title != nullptr) result = controls->set_title(host_string(title));
  if (!failed(result) && artist != nullptr) result = controls->set_artist(host_string(artist));
  if (!failed(result) && album != nullptr) result = controls->set_album(host_string(album));
  if (failed(result)) return result;
  if (thumbnail != nullptr && thumbnail[0] != 0) try_set_thumbnail(*controls, host_string(thumbnail));
  result = controls->update_display();
  if (!failed(result)) result = controls->set_enabled(true);
  return failed(result) ? result : kOk;
}

HResult status(std::int32_t playback_status) {
  MediaControls* controls = state().controls.get();
  if (controls == nullptr) return kFail;
  (void)join_apartment();
  HResult result = controls->set_playback_status(playback_status);
  return failed(result) ? result : kOk;
}

HResult clear() {
  MediaControls* controls = state().controls.get();
  if (controls == nullptr) return kFail;
  (void)join_apartment();
  HResult result = controls->set_playback_status(0);
  if (!failed(result)) result = controls->clear_display();
  if (!failed(result)) result = controls->update_display();
  if (!failed(result)) result = controls->set_enabled(false);
  return failed(result) ? result : kOk;
}

}  // namespace
}  // namespace tavorin::media

using namespace tavorin::media;

int32_t tm_start(void* window, tm_button_callback callback) {
  return guarded([&] { return start(window, callback); });
}

int32_t tm_song(const tm_char16* title, const tm_char16* artist, const tm_char16* album,
                const tm_char16* thumbnail) {
  return guarded([&] { return song(title, artist, album, thumbnail); });
}

int32_t tm_status(int32_t playback_status) {
  return guarded([&] { return status(playback_status); });
}

int32_t tm_clear(void) {
  return guarded([] { return clear(); });
}

void tm_stop(void) {
  (void)guarded([] {
    stop();
    return kOk;
  });
}
