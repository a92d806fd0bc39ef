// What a platform must provide for the media bridge: one window's media
// transport controls with exactly the operations the bridge uses. Each
// platform implements this in one file (mpris.cpp on Linux, winrt.cpp on
// Windows); fake.cpp is a recording stand-in for the bridge's unit tests.
//
// Every operation returns the platform's HRESULT. Strings are UTF-16 views
// valid for the duration of the call.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "hresult.h"

namespace tavorin::media {

// The event arguments of one button press.
class ButtonEventArgs {
 public:
  virtual ~ButtonEventArgs() = default;
  // The pressed button (the TM_BUTTON_* values), or the failure to read it.
  virtual HResult button(std::int32_t& out) = 0;
};

// Called by the platform for each press, on a thread of the platform's choice.
// Its result goes back to the event source.
using ButtonHandler = HResult (*)(ButtonEventArgs& args);

using EventToken = std::int64_t;

inline constexpr std::int32_t kDisplayTypeMusic = 1;  // MediaPlaybackType::Music

class MediaControls {
 public:
  virtual ~MediaControls() = default;

  // Playback state: 0 closed, 1 changing, 2 stopped, 3 playing, 4 paused.
  virtual HResult set_playback_status(std::int32_t status) = 0;

  // Whether the controls are shown at all, and which buttons they offer.
  virtual HResult set_enabled(bool enabled) = 0;
  virtual HResult set_play_enabled(bool enabled) = 0;
  virtual HResult set_pause_enabled(bool enabled) = 0;
  virtual HResult set_stop_enabled(bool enabled) = 0;
  virtual HResult set_next_enabled(bool enabled) = 0;
  virtual HResult set_previous_enabled(bool enabled) = 0;

  // The display updater: its data is staged by the setters, cleared by
  // clear_display, and shown only by update_display.
  virtual HResult clear_display() = 0;
  virtual HResult set_display_type(std::int32_t type) = 0;
  virtual HResult set_title(std::u16string_view title) = 0;
  virtual HResult set_artist(std::u16string_view artist) = 0;
  virtual HResult set_album(std::u16string_view album) = 0;
  // The picture from a web address, or from a file looked up by path (this
  // blocks until the lookup is done).
  virtual HResult set_thumbnail_from_uri(std::u16string_view uri) = 0;
  virtual HResult set_thumbnail_from_file(std::u16string_view path) = 0;
  virtual HResult update_display() = 0;

  // Button presses. A registration stays until removed by its token, even
  // after this object is gone (the platform's controls outlive the handle).
  virtual HResult add_button_pressed(ButtonHandler handler, EventToken& token) = 0;
  virtual HResult remove_button_pressed(EventToken token) = 0;
};

// Joins the calling thread to the platform's multithreaded apartment (a
// no-op success where there is none). RPC_E_CHANGED_MODE means the thread
// already lives in another apartment.
HResult join_apartment();

// The controls of `window` (an HWND on Windows; kept and ignored elsewhere).
HResult open_controls(void* window, std::unique_ptr<MediaControls>& out);

}  // namespace tavorin::media
