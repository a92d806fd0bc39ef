// The five exports and the process-wide state they share. Everything here is
// platform-neutral: the platform is reached only through MediaControls.
//
// The exports may run on any threads at once. Each call holds the current
// controls for its duration (a Use); tm_stop and tm_start take the controls
// out of the state first, wait until the calls still at work on them are
// done, and only then unregister, hide and release them. So no call works on
// released controls, and nothing a call did lands after tm_stop has returned.
// The state's lock is never held across a platform call: a button callback
// may call every export, and a callback's tm_stop simply finds the bridge
// stopped when another thread is stopping it.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include "controls.h"
#include "tavorin_media.h"
#include "thumbnail.h"
#include "utf16.h"

namespace tavorin::media {
namespace {

// The controls of one start and the calls at work on them.
struct Session {
  std::unique_ptr<MediaControls> controls;
  EventToken token = 0;
  int calls = 0;  // guarded by BridgeState::mutex
};

struct BridgeState {
  std::mutex mutex;
  std::condition_variable calls_done;
  std::unique_ptr<Session> current;  // empty when not started
  // Set and cleared together with `current`; read by the button handler on
  // the platform's event thread.
  std::atomic<tm_button_callback> callback{nullptr};
};

// Destroyed when the library is unloaded: held controls are released there,
// without removing the registration or calling the callback.
BridgeState& state() {
  static BridgeState bridge;
  return bridge;
}

// The current controls for the duration of one export, or none when the
// bridge is not started.
class Use {
 public:
  Use() {
    BridgeState& bridge = state();
    std::lock_guard lock(bridge.mutex);
    session_ = bridge.current.get();
    if (session_ != nullptr) ++session_->calls;
  }
  ~Use() {
    if (session_ == nullptr) return;
    BridgeState& bridge = state();
    std::lock_guard lock(bridge.mutex);
    if (--session_->calls == 0) bridge.calls_done.notify_all();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  MediaControls* controls() const { return session_ != nullptr ? session_->controls.get() : nullptr; }

 private:
  Session* session_ = nullptr;
};

// Makes `session` current with `callback`; gives back the session it replaces.
std::unique_ptr<Session> publish(std::unique_ptr<Session> session, tm_button_callback callback) {
  BridgeState& bridge = state();
  std::lock_guard lock(bridge.mutex);
  bridge.callback.store(callback);
  std::swap(bridge.current, session);
  return session;
}

// Takes the current session out: from here on calls find the bridge stopped
// and presses are ignored.
std::unique_ptr<Session> take_current() { return publish(nullptr, nullptr); }

// What tm_stop does to a session taken out of the state: once no call is at
// work on it any more, the registration goes, the controls are hidden and
// let go. Platform failures are ignored.
void retire(std::unique_ptr<Session> session) {
  if (!session) return;
  BridgeState& bridge = state();
  {
    std::unique_lock lock(bridge.mutex);
    bridge.calls_done.wait(lock, [&] { return session->calls == 0; });
  }
  (void)join_apartment();
  (void)session->controls->remove_button_pressed(session->token);
  (void)session->controls->set_enabled(false);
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

void stop() { retire(take_current()); }

HResult start(void* window, tm_button_callback callback) {
  HResult joined = join_apartment();
  if (failed(joined) && joined != kChangedMode) return kFail;
  // A repeated start first does what tm_stop does: the earlier registration
  // would otherwise stay, and every press would reach the host once per start.
  stop();

  auto session = std::make_unique<Session>();
  HResult result = open_controls(window, session->controls);
  if (failed(result)) return result;
  result = show_hidden_player(*session->controls);
  if (!failed(result)) result = session->controls->add_button_pressed(&on_button_pressed, session->token);
  if (failed(result)) return result;
  // A start on another thread may have got in meanwhile; its controls go as
  // an earlier start's do.
  retire(publish(std::move(session), callback));
  return kOk;
}

HResult song(const tm_char16* title, const tm_char16* artist, const tm_char16* album,
             const tm_char16* thumbnail) {
  Use use;
  MediaControls* controls = use.controls();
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
  Use use;
  MediaControls* controls = use.controls();
  if (controls == nullptr) return kFail;
  (void)join_apartment();
  HResult result = controls->set_playback_status(playback_status);
  return failed(result) ? result : kOk;
}

HResult clear() {
  Use use;
  MediaControls* controls = use.controls();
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
