// A stand-in Windows Runtime for the WinRT backend's test program: the few
// runtime classes the backend uses, written from what it needs of them. The
// backend reaches them through its one activation path (activation_factory,
// which this test build provides), then talks to them as to the real ones.
//
// One window's controls, kept by the runtime for as long as the window lives,
// as the platform keeps them: the backend's handles come and go. Everything
// the fakes do is recorded here; the test sets failures, the files that exist
// and how factories and file look-ups behave.
#pragma once

#include <windows.h>
#include <inspectable.h>
#include <winstring.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavorin::media::fake_winrt {

struct Display {
  int type = 0;
  std::optional<std::u16string> title, artist, album;
  std::string thumbnail;  // "uri <address>" or "file <path>"; empty for none
  bool operator==(const Display&) const = default;
};

struct State {
  // Set by the test.
  std::map<std::string, HRESULT> failures;  // call name (as logged, up to the first space) -> its result
  std::set<std::u16string> files;           // paths that GetFileFromPathAsync finds
  bool agile_factories = false;             // factories created from now on answer IAgileObject
  bool lookups_finish_at_once = false;      // a file look-up is done before GetFileFromPathAsync returns

  // Recorded by the fakes: calls that change something, in order, e.g.
  // "activate Windows.Foundation.Uri", "put_IsEnabled 1", "put_Title Song".
  std::vector<std::string> log;
  std::map<std::string, int> activations;  // class name -> factories handed out
  void* window = nullptr;                  // the last window asked for

  // The window's controls.
  int status = -1;
  bool enabled = false, play = false, pause = false, stop = false, next = false, previous = false;
  Display staged, shown;
  int handlers = 0;  // ButtonPressed registrations
  // What Release gave back when the runtime let go of the backend's last
  // button handler and file look-up handler: 0 once the backend keeps none.
  ULONG button_handler_left = ~0u, lookup_handler_left = ~0u;
};

// Held by every fake while it reads or writes the state, never while it
// calls into the backend. Tests read the state directly once no other thread
// is using the bridge.
std::mutex& lock();
State& state();

// Clears the log, the failures, the files and the look-up mode. Whether
// factories are agile stays (the backend keeps agile ones), and so does what
// the window's controls show.
void reset();

// Logs `call` + `detail` and gives the failure injected for `call`, if any.
// Called with lock() held.
HRESULT record(const std::string& call, const std::string& detail = "");

// An HSTRING's text, exactly, and as UTF-8 for the log.
std::u16string text(HSTRING string);
std::string utf8(HSTRING string);

// Raises ButtonPressed on the calling thread with `button` (or with a button
// that cannot be read, when `read` is a failure); the handlers' results.
std::vector<HRESULT> press(std::int32_t button, HRESULT read = S_OK);

// Waits for file look-ups still finishing on threads of the fake's own.
void settle();

// Lets the window's controls go, as when the window is destroyed, and forgets
// what they showed: with the backend's handles all released, every fake
// object is then gone except the agile factories the backend keeps for the
// process.
void forget_window();

// --- used between the fakes ---

// The window's controls, created on first use; a new reference.
IInspectable* window_controls();

// Factories of the four runtime classes, each with one reference for the
// caller; an agile one answers IAgileObject.
IInspectable* new_controls_interop_factory(bool agile);
IInspectable* new_uri_factory(bool agile);
IInspectable* new_stream_reference_factory(bool agile);
IInspectable* new_storage_file_factory(bool agile);

// Where a stream reference made by the fake gets its picture: "uri ..." or
// "file ...".
std::string picture_source(IUnknown* stream_reference);

// Runs `work` on a thread of the fake's own, which settle() waits for.
void on_fake_thread(std::function<void()> work);

}  // namespace tavorin::media::fake_winrt
