// tavorin_media: puts the host's player into the operating system's media
// transport controls and reports presses of its buttons back to the host.
//
// Rules shared by every export:
// - State is process-wide: one set of controls for the whole process.
//   tm_song, tm_status and tm_clear work only between tm_start and tm_stop.
// - Results are HRESULTs: 0 for success; E_FAIL (0x80004005) when the bridge
//   is not started, when the system runs out of memory, or when a failure
//   carries no code of its own; otherwise the code of the system call that
//   failed. On Linux, failures of the session bus are reported in the Win32
//   facility (0x8007xxxx).
// - Strings are NUL-terminated UTF-16 and belong to the caller for the duration
//   of the call. A null pointer means "not given"; an empty string is shown as
//   an empty text.
// - The exports may be called from any thread, also from several at once.
//   tm_stop (and a repeated tm_start) waits for the calls already running on
//   other threads to finish, so nothing they do lands after it; calls that
//   begin during a stop find the bridge stopped.
// - The button callback receives a TM_BUTTON_* value on the thread on which
//   the system raises the event (on Linux, the bridge's own bus thread). It may
//   call every export, tm_stop and tm_start included. Presses that arrive
//   while a stop is under way are ignored.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
typedef char16_t tm_char16;
#define TAVORIN_MEDIA_C extern "C"
#else
typedef uint_least16_t tm_char16;
#define TAVORIN_MEDIA_C
#endif

#if defined(_WIN32)
#if defined(TAVORIN_MEDIA_BUILD)
#define TAVORIN_MEDIA_EXPORT TAVORIN_MEDIA_C __declspec(dllexport)
#else
#define TAVORIN_MEDIA_EXPORT TAVORIN_MEDIA_C __declspec(dllimport)
#endif
#else
#define TAVORIN_MEDIA_EXPORT TAVORIN_MEDIA_C __attribute__((visibility("default")))
#endif

// Playback states, the argument of tm_status.
enum {
  TM_STATUS_CLOSED = 0,
  TM_STATUS_CHANGING = 1,
  TM_STATUS_STOPPED = 2,
  TM_STATUS_PLAYING = 3,
  TM_STATUS_PAUSED = 4,
};

// Buttons, the argument of the callback. Only play, pause and stop are
// enabled by the bridge.
enum {
  TM_BUTTON_PLAY = 0,
  TM_BUTTON_PAUSE = 1,
  TM_BUTTON_STOP = 2,
  TM_BUTTON_RECORD = 3,
  TM_BUTTON_FAST_FORWARD = 4,
  TM_BUTTON_REWIND = 5,
  TM_BUTTON_NEXT = 6,
  TM_BUTTON_PREVIOUS = 7,
  TM_BUTTON_CHANNEL_UP = 8,
  TM_BUTTON_CHANNEL_DOWN = 9,
};

typedef void (*tm_button_callback)(int32_t button);

// Takes the controls of `window` (an HWND; kept and ignored on Linux), enables
// play, pause and stop, and leaves the controls hidden with status closed.
// A start while started first does what tm_stop does. `callback` may be null:
// presses are then accepted and ignored. On failure the bridge is not started.
TAVORIN_MEDIA_EXPORT int32_t tm_start(void* window, tm_button_callback callback);

// Replaces the shown song and shows the controls. Any argument may be null.
// A thumbnail beginning with "http://" or "https://" (exactly, case-sensitive)
// is a web address, anything else a file path; a thumbnail that cannot be
// used leaves the song without a picture and does not fail the call. Blocks
// while a file thumbnail is looked up.
TAVORIN_MEDIA_EXPORT int32_t tm_song(const tm_char16* title, const tm_char16* artist,
                                     const tm_char16* album, const tm_char16* thumbnail);

// Sets the playback state (a TM_STATUS_* value, passed on unchecked: the
// system decides whether it accepts it). Leaves the song and the visibility.
TAVORIN_MEDIA_EXPORT int32_t tm_status(int32_t status);

// Status closed, no song data, controls hidden.
TAVORIN_MEDIA_EXPORT int32_t tm_clear(void);

// Removes the button registration, hides the controls and lets them go.
// Reports nothing; does nothing when not started.
TAVORIN_MEDIA_EXPORT void tm_stop(void);
