// The WinRT backend driven end to end through the five exports, under Wine,
// over the stand-in runtime of fake_runtime.h: the calls each export makes
// and their order, the texts as the platform receives them, every reference
// given back after tm_stop, presses reaching the host's callback, a stop from
// inside the callback, and stop/start racing songs on other threads.
//
// A plain program (main returns non-zero on failure); the cases run in order,
// since agile factories, once the backend has kept them, stay for the process.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_object.h"
#include "fake_runtime.h"
#include "tavorin_media.h"

namespace {

using namespace tavorin::media::fake_winrt;
using Log = std::vector<std::string>;

// Doubles as the bridge's own answer: the cases expect it from calls made while stopped, and in
// place of E_OUTOFMEMORY.
constexpr HRESULT kFail = E_FAIL;
constexpr HRESULT kAccessDenied = E_ACCESSDENIED;
void* const kWindow = reinterpret_cast<void*>(0x1234);
const char* const kControlsClass = "Windows.Media.SystemMediaTransportControls";
const char* const kUriClass = "Windows.Foundation.Uri";
const char* const kReferenceClass = "Windows.Storage.Streams.RandomAccessStreamReference";
const char* const kFileClass = "Windows.Storage.StorageFile";

// ---- checks ----

int failures = 0;

// Null and empty stay apart in a report: null prints "(none)", an empty text prints nothing. Units
// outside 0x20 to 0x7F are escaped one by one, so an é prints as \x00E9 and U+1F3B5 as its two
// halves, \xD83C\xDFB5. The longest piece is six characters plus the terminator, which the
// eight-byte buffer holds.
std::string shown(const std::optional<std::u16string>& text) {
  if (!text) return "(none)";
  std::string out;
  char unit[8];
  for (char16_t c : *text) {
    std::snprintf(unit, sizeof unit, c < 0x80 && c >= 0x20 ? "%c" : "\\x%04X", static_cast<unsigned>(c));
    out += unit;
  }
  return out;
}
std::string shown(const Log& log) {
  std::string out;
  for (const std::string& entry : log) out += "\n    " + entry;
  return out;
}
// HRESULT is a long and so a different type from int on Windows. That lets overload resolution
// print failures in hexadecimal, E_ACCESSDENIED as 0x80070005, while counts go to the decimal
// overload below.
std::string shown(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}
std::string shown(int value) { return std::to_string(value); }
std::string shown(std::size_t value) { return std::to_string(value); }
std::string shown(const std::string& text) { return "\"" + text + "\""; }
std::string shown(const std::vector<std::int32_t>& values) {
  std::string out = "{";
  for (std::int32_t value : values) out += " " + std::to_string(value);
  return out + " }";
}
std::string shown(const std::vector<HRESULT>& values) {
  std::string out = "{";
  for (HRESULT value : values) out += " " + shown(value);
  return out + " }";
}

// Counts the failure and returns, so a case runs on to its end and can report several. The counter
// is a plain int: checks belong on the main thread, and the racing threads count into an atomic
// instead.
void fail(const char* what, int line, const std::string& detail = "") {
  ++failures;
  std::printf("  FAILED line %d: %s%s\n", line, what, detail.c_str());
}

#define CHECK(condition) \
  do {                   \
    if (!(condition)) fail(#condition, __LINE__); \
  } while (0)
// Both arguments are evaluated once into copies, so an export with side effects can be called
// right inside the check, and the report prints the same values that were compared. Expected lists
// containing commas need parentheses around them at the call, since the preprocessor does not
// treat braces as grouping.
#define CHECK_EQ(actual, expected)                                                              \
  do {                                                                                          \
    const auto got_ = (actual);                                                                 \
    const auto want_ = (expected);                                                              \
    if (!(got_ == want_)) fail(#actual " == " #expected, __LINE__, "\n  got: " + shown(got_) + "\n  want: " + shown(want_)); \
  } while (0)

// ---- the host's side ----

struct Presses {
  // Guards both vectors, because callbacks add to them from the threads that raise the presses.
  std::mutex mutex;
  std::vector<std::int32_t> buttons;
  std::vector<DWORD> threads;
  void add(std::int32_t button) {
    std::lock_guard hold(mutex);
    buttons.push_back(button);
    threads.push_back(GetCurrentThreadId());
  }
  // Returns a copy made under the lock, so a caller can compare it without holding the mutex.
  std::vector<std::int32_t> taken() {
    std::lock_guard hold(mutex);
    return buttons;
  }
  void clear() {
    std::lock_guard hold(mutex);
    buttons.clear();
    threads.clear();
  }
} presses;

void record_press(std::int32_t button) { presses.add(button); }
// The press is recorded before the stop, which then runs on the raising thread while the platform
// is still inside the handler.
void stop_on_press(std::int32_t button) {
  presses.add(button);
  if (button == TM_BUTTON_STOP) tm_stop();
}
// Calls back into the bridge from the handler. The result is dropped because another thread may
// have stopped the bridge by then, which makes a failure an ordinary outcome here.
void report_playing_on_press(std::int32_t button) {
  if (button == TM_BUTTON_PLAY) (void)tm_status(TM_STATUS_PLAYING);
}

// ---- the platform's side ----

Log log_now() {
  // The returned copy is made before the lock is let go, so later platform calls cannot change a
  // log under comparison.
  std::lock_guard hold(lock());
  return state().log;
}
void clear_log() {
  std::lock_guard hold(lock());
  state().log.clear();
}

// Presses on a thread of their own, as the platform raises them.
std::vector<HRESULT> press_elsewhere(std::int32_t button, HRESULT read = S_OK) {
  // The lambda writes to a local by reference, which works because join() returns only after the
  // thread has finished. The cases expect one result while a handler is registered and an empty
  // list after a stop.
  std::vector<HRESULT> results;
  std::thread([&] { results = press(button, read); }).join();
  return results;
}

// Stops the bridge, lets the window go, and checks that every fake object
// is gone but the `kept` factories the backend holds for the process.
void expect_all_released(int line, long kept = 0) {
  // Several cases have stopped the bridge themselves by now, so this also requires tm_stop to
  // accept being called again. The window is let go before counting, as the expected total has no
  // room for objects it holds.
  tm_stop();
  settle();
  forget_window();
  const long alive = live_objects();
  // The count must match exactly: with four factories expected, three would fail just as five
  // would.
  if (alive != kept) fail("every reference given back", line, ": " + std::to_string(alive) + " objects alive");
}
// Passes the line of the case, so that a leak is reported there and not inside the helper.
// __VA_OPT__ adds the comma only when an argument follows: EXPECT_ALL_RELEASED(4) becomes
// expect_all_released(__LINE__, 4), and empty parentheses leave the default of 0.
#define EXPECT_ALL_RELEASED(...) expect_all_released(__LINE__ __VA_OPT__(, ) __VA_ARGS__)

// Started, with the start's own calls out of the log.
void start(tm_button_callback callback = record_press) {
  // Inside a function the macro reports this line, whichever case called, so the "[ RUN  ]"
  // heading tells which one it was.
  CHECK_EQ(tm_start(kWindow, callback), S_OK);
  clear_log();
}

// Keeps null and empty distinct: no text becomes a null pointer, while an empty text becomes a
// pointer to its terminator. The pointer is good only as long as the optional it came from.
const tm_char16* text_or_null(const std::optional<std::u16string>& text) { return text ? text->c_str() : nullptr; }

// ---- the cases ----

void calls_before_start_fail() {
  // The empty log at the end shows that a stopped bridge answers by itself, without reaching the
  // platform, and that tm_stop is accepted before the first start.
  CHECK_EQ(tm_song(u"Song", nullptr, nullptr, nullptr), kFail);
  CHECK_EQ(tm_status(TM_STATUS_PLAYING), kFail);
  CHECK_EQ(tm_clear(), kFail);
  tm_stop();
  CHECK_EQ(log_now(), Log{});
}

void start_and_stop_call_in_order() {
  // The controls are set up and hidden before the handler is added, so no press can arrive from
  // half-prepared controls. Next and previous are switched off explicitly.
  CHECK_EQ(tm_start(kWindow, record_press), S_OK);
  CHECK_EQ(log_now(), (Log{"activate Windows.Media.SystemMediaTransportControls", "GetForWindow",
                           "put_IsPlayEnabled 1", "put_IsPauseEnabled 1", "put_IsStopEnabled 1",
                           "put_IsNextEnabled 0", "put_IsPreviousEnabled 0", "put_PlaybackStatus 0",
                           "put_IsEnabled 0", "add_ButtonPressed"}));
  CHECK(state().window == kWindow);
  CHECK_EQ(state().handlers, 1);
  clear_log();
  tm_stop();
  // The handler is removed before the controls are hidden, with the token 1 that its registration
  // gave.
  CHECK_EQ(log_now(), (Log{"remove_ButtonPressed 1", "put_IsEnabled 0"}));
  CHECK_EQ(state().handlers, 0);
  CHECK_EQ(static_cast<int>(state().button_handler_left), 0);  // the backend keeps no reference to its handler
  EXPECT_ALL_RELEASED();
}

void songs_call_in_order() {
  // The full sequence for a song is ClearAll, type, texts, picture, Update, enable. ClearAll comes
  // first so that nothing of the previous song survives, and enabling comes last so that the
  // controls appear with the new song already in them.
  const std::string before_picture[] = {"ClearAll", "put_Type 1"};
  const std::string after_picture[] = {"Update", "put_IsEnabled 1"};
  struct Case {
    const char* name;
    std::optional<std::u16string> title, artist, album, thumbnail;
    bool at_once = false;
    Log picture;             // the calls between the texts and Update
    Log texts;               // the calls setting texts
    std::string shown_picture;
    const char* failing = nullptr;  // a call that fails with E_INVALIDARG
  };
  const Case cases[] = {
      {"all null", {}, {}, {}, {}, false, {}, {}, ""},
      {"texts and a web picture", u"Song", u"Singer", u"Record", u"https://example.com/a.png", false,
       {"activate Windows.Foundation.Uri", "CreateUri https://example.com/a.png",
        "activate Windows.Storage.Streams.RandomAccessStreamReference", "CreateFromUri uri https://example.com/a.png",
        "put_Thumbnail uri https://example.com/a.png"},
       {"put_Title Song", "put_Artist Singer", "put_AlbumTitle Record"},
       "uri https://example.com/a.png"},
      {"a file that is found later", {}, {}, {}, u"C:\\covers\\a.png", false,
       {"activate Windows.Storage.StorageFile", "GetFileFromPathAsync C:\\covers\\a.png",
        "activate Windows.Storage.Streams.RandomAccessStreamReference", "CreateFromFile file C:\\covers\\a.png",
        "put_Thumbnail file C:\\covers\\a.png"},
       {},
       "file C:\\covers\\a.png"},
      {"a file that is found at once", {}, {}, {}, u"C:\\covers\\a.png", true,
       {"activate Windows.Storage.StorageFile", "GetFileFromPathAsync C:\\covers\\a.png",
        "activate Windows.Storage.Streams.RandomAccessStreamReference", "CreateFromFile file C:\\covers\\a.png",
        "put_Thumbnail file C:\\covers\\a.png"},
       {},
       "file C:\\covers\\a.png"},
      {"a missing file", {}, {}, {}, u"C:\\covers\\missing.png", false,
       {"activate Windows.Storage.StorageFile", "GetFileFromPathAsync C:\\covers\\missing.png"}, {}, ""},
      {"a missing file, known at once", {}, {}, {}, u"C:\\covers\\missing.png", true,
       {"activate Windows.Storage.StorageFile", "GetFileFromPathAsync C:\\covers\\missing.png"}, {}, ""},
      {"a capital scheme is a path", {}, {}, {}, u"HTTPS://example.com/a.png", false,
       {"activate Windows.Storage.StorageFile", "GetFileFromPathAsync HTTPS://example.com/a.png"}, {}, ""},
      {"an address the Uri class refuses", {}, {}, {}, u"http://", false,
       {"activate Windows.Foundation.Uri", "CreateUri http://"}, {}, "", "CreateUri"},
  };
  // One start serves the whole table, so each song follows another and has to clear what that one
  // left. The factories are not agile here, which is why the class activations turn up again in
  // case after case.
  start();
  for (const Case& c : cases) {
    std::printf("  case: %s\n", c.name);
    {
      // The fake's state is shared with other threads, hence the lock. Only a.png exists, which
      // makes missing.png missing, and a failure planted for one case is cleared before the next.
      std::lock_guard hold(lock());
      state().files = {u"C:\\covers\\a.png"};
      state().lookups_finish_at_once = c.at_once;
      state().failures.clear();
      if (c.failing != nullptr) state().failures[c.failing] = E_INVALIDARG;
      state().log.clear();
    }
    // S_OK is expected throughout, refused addresses and missing files included: trouble with the
    // picture does not fail the song.
    CHECK_EQ(tm_song(text_or_null(c.title), text_or_null(c.artist), text_or_null(c.album), text_or_null(c.thumbnail)),
             S_OK);
    settle();
    Log expected(std::begin(before_picture), std::end(before_picture));
    expected.insert(expected.end(), c.texts.begin(), c.texts.end());
    expected.insert(expected.end(), c.picture.begin(), c.picture.end());
    expected.insert(expected.end(), std::begin(after_picture), std::end(after_picture));
    CHECK_EQ(log_now(), expected);
    CHECK_EQ(state().shown.thumbnail, c.shown_picture);
    CHECK_EQ(state().shown.title, c.title);
    CHECK(state().shown.type == 1 && state().enabled);
    if (c.thumbnail && !c.thumbnail->starts_with(u"http")) {
      CHECK_EQ(static_cast<int>(state().lookup_handler_left), 0);  // the backend kept no completion handler
    }
  }
  EXPECT_ALL_RELEASED();
}

// Failing calls of the platform come back from the exports as they are, but
// for running out of memory.
void failures_come_back() {
  // The last log entry shows where the song stopped. When put_Title fails, no artist, album or
  // Update follows, so the platform is not told to show half a song. E_OUTOFMEMORY is the one code
  // that changes, into E_FAIL.
  const struct {
    const char* call;
    HRESULT failure, expected;
    std::string last;
  } cases[] = {
      {"put_Title", kAccessDenied, kAccessDenied, "put_Title Song"},
      {"put_Title", E_OUTOFMEMORY, kFail, "put_Title Song"},
      {"put_AlbumTitle", kAccessDenied, kAccessDenied, "put_AlbumTitle Record"},
      {"Update", kAccessDenied, kAccessDenied, "Update"},
      {"put_IsEnabled", kAccessDenied, kAccessDenied, "put_IsEnabled 1"},
  };
  start();
  for (const auto& c : cases) {
    std::printf("  case: %s fails with %s\n", c.call, shown(c.failure).c_str());
    {
      std::lock_guard hold(lock());
      // Assigning the whole map drops the previous row's failure, so a single call fails in each
      // pass.
      state().failures = {{c.call, c.failure}};
      state().log.clear();
    }
    CHECK_EQ(tm_song(u"Song", u"Singer", u"Record", nullptr), c.expected);
    CHECK_EQ(log_now().back(), c.last);
  }
  {
    std::lock_guard hold(lock());
    // One planted failure serves both exports, because tm_clear also begins by setting the
    // playback status.
    state().failures = {{"put_PlaybackStatus", kAccessDenied}};
  }
  CHECK_EQ(tm_status(TM_STATUS_PLAYING), kAccessDenied);
  CHECK_EQ(tm_clear(), kAccessDenied);
  reset();
  EXPECT_ALL_RELEASED();
}

// Texts reach the platform as the host passed them, code unit for code unit:
// non-ASCII, noncharacters and lone surrogates included.
void texts_arrive_unchanged() {
  // A hexadecimal escape runs on for as long as hex digits follow, so the lone high surrogate is
  // followed by z, which is not one. The pair \xD83F\xDFFF is well formed but encodes U+1FFFF, a
  // noncharacter.
  const struct {
    const char* name;
    std::optional<std::u16string> title, artist;
  } cases[] = {
      {"non-ASCII", u"Caf\u00e9 \U0001F3B5", u"\u0416\u0443\u043a"},
      {"noncharacters", u"a\xFFFE\xFFFF\xFDD0", u"\xD83F\xDFFF"},
      {"lone surrogates", u"\xD800z", u"z\xDC00"},
      {"empty title, no artist", u"", {}},
  };
  start();
  for (const auto& c : cases) {
    std::printf("  case: %s\n", c.name);
    CHECK_EQ(tm_song(text_or_null(c.title), text_or_null(c.artist), nullptr, nullptr), S_OK);
    CHECK_EQ(state().shown.title, c.title);
    // The last row passes no artist after a row that had one, so it fails if the old artist is
    // still showing.
    CHECK_EQ(state().shown.artist, c.artist);
  }
  EXPECT_ALL_RELEASED();
}

void status_and_clear_call_in_order() {
  start();
  CHECK_EQ(tm_song(u"Song", nullptr, nullptr, nullptr), S_OK);
  clear_log();
  CHECK_EQ(tm_status(TM_STATUS_PLAYING), S_OK);
  // A status change is a single platform call: it needs no Update and leaves the song's texts and
  // the visible controls as they were.
  CHECK_EQ(log_now(), Log{"put_PlaybackStatus 3"});
  CHECK(state().status == 3 && state().enabled);
  CHECK_EQ(state().shown.title, std::optional<std::u16string>(u"Song"));
  CHECK_EQ(tm_status(7), E_INVALIDARG);  // the platform's answer
  clear_log();
  CHECK_EQ(tm_clear(), S_OK);
  // The status goes back to 0 first, and hiding comes after Update, so the emptied display has
  // been handed over by the time the controls disappear.
  CHECK_EQ(log_now(), (Log{"put_PlaybackStatus 0", "ClearAll", "Update", "put_IsEnabled 0"}));
  CHECK(state().shown == Display{} && !state().enabled);
  EXPECT_ALL_RELEASED();
}

void presses_reach_the_callback() {
  presses.clear();
  start();
  for (std::int32_t button : {TM_BUTTON_PLAY, TM_BUTTON_PAUSE, TM_BUTTON_STOP}) {
    CHECK_EQ(press_elsewhere(button), std::vector<HRESULT>{S_OK});
  }
  CHECK_EQ(presses.taken(), (std::vector<std::int32_t>{0, 1, 2}));
  // The predicate runs on the main thread, so this asserts that no callback ran there: presses are
  // delivered on the thread that raised them. The ids are read without the mutex because those
  // threads have been joined.
  CHECK(std::none_of(presses.threads.begin(), presses.threads.end(),
                     [](DWORD thread) { return thread == GetCurrentThreadId(); }));

  // A button that cannot be read: its failure goes back to the event source.
  CHECK_EQ(press_elsewhere(TM_BUTTON_PLAY, E_UNEXPECTED), std::vector<HRESULT>{E_UNEXPECTED});
  // Still three, so the callback was not run for the button that could not be read.
  CHECK_EQ(presses.taken().size(), std::size_t{3});

  // Starts again without a stop in between. One S_OK below and an unchanged count show that the
  // old registration was replaced: a leftover handler would have added a second result and a
  // fourth press.
  start(nullptr);  // presses accepted and ignored
  CHECK_EQ(press_elsewhere(TM_BUTTON_PLAY), std::vector<HRESULT>{S_OK});
  CHECK_EQ(presses.taken().size(), std::size_t{3});
  EXPECT_ALL_RELEASED();
}

void stop_from_inside_the_callback() {
  presses.clear();
  start(stop_on_press);
  CHECK_EQ(tm_song(u"Song", nullptr, nullptr, nullptr), S_OK);
  clear_log();
  // The press has to return S_OK although its handler is unregistered while still running. A
  // tm_stop that waited for running presses to finish would wait for itself here and hang the
  // case.
  CHECK_EQ(press_elsewhere(TM_BUTTON_STOP), std::vector<HRESULT>{S_OK});
  CHECK_EQ(presses.taken(), std::vector<std::int32_t>{2});
  CHECK_EQ(log_now(), (Log{"remove_ButtonPressed 1", "put_IsEnabled 0"}));
  CHECK_EQ(state().handlers, 0);
  // Whatever kept the handler alive during the call must be gone once the press has returned.
  CHECK_EQ(static_cast<int>(state().button_handler_left), 0);
  CHECK_EQ(tm_song(u"Song", nullptr, nullptr, nullptr), kFail);
  // An empty list, not a failure: no handler is left to be called.
  CHECK_EQ(press_elsewhere(TM_BUTTON_PLAY), std::vector<HRESULT>{});
  EXPECT_ALL_RELEASED();
}

void failed_starts_leave_nothing() {
  // The rows follow the order in which tm_start makes its calls, from the first activation to the
  // registration at the end, so giving up is tried at several depths.
  const struct {
    const char* call;
    HRESULT failure, expected;
  } cases[] = {
      {"activate", REGDB_E_CLASSNOTREG, REGDB_E_CLASSNOTREG},
      {"GetForWindow", kAccessDenied, kAccessDenied},
      {"put_IsPlayEnabled", kAccessDenied, kAccessDenied},
      {"put_IsEnabled", kAccessDenied, kAccessDenied},
      {"add_ButtonPressed", E_OUTOFMEMORY, kFail},
  };
  for (const auto& c : cases) {
    std::printf("  case: %s fails\n", c.call);
    {
      std::lock_guard hold(lock());
      state().failures = {{c.call, c.failure}};
    }
    CHECK_EQ(tm_start(kWindow, record_press), c.expected);
    CHECK_EQ(state().handlers, 0);
    // A failed start leaves the bridge stopped, so a song gets the same answer as before any
    // start.
    CHECK_EQ(tm_song(u"Song", nullptr, nullptr, nullptr), kFail);
    reset();
    // Checked inside the loop, so that a leak is pinned to the start that caused it.
    EXPECT_ALL_RELEASED();
  }
}

// Factories that are not agile are fetched again for every use.
void other_factories_fetched_each_time() {
  start();
  CHECK_EQ(tm_song(u"One", nullptr, nullptr, u"https://example.com/1.png"), S_OK);
  CHECK_EQ(tm_song(u"Two", nullptr, nullptr, u"https://example.com/2.png"), S_OK);
  // The controls class is needed by tm_start alone, so two songs do not raise its count, while
  // both picture classes are fetched once per song.
  CHECK_EQ(state().activations[kControlsClass], 1);
  CHECK_EQ(state().activations[kUriClass], 2);
  CHECK_EQ(state().activations[kReferenceClass], 2);
  EXPECT_ALL_RELEASED();
}

// Songs and statuses on one thread and presses whose callback reports back on
// another, while this one stops and starts: every call works or finds the
// bridge stopped, and whenever tm_stop has returned the controls are hidden
// and unregistered, with nothing left at work on them.
void stop_and_start_race_other_threads() {
  constexpr int kRounds = 2000;
  reset();
  start(report_playing_on_press);
  std::atomic<bool> done{false};
  std::atomic<int> unexpected{0};
  // A call may find the bridge running or stopped, so S_OK and E_FAIL both pass. Any other code
  // means it met something in between.
  auto expect_ok_or_stopped = [&](HRESULT result) {
    if (result != S_OK && result != kFail) ++unexpected;
  };
  std::thread player([&] {
    while (!done) {
      expect_ok_or_stopped(tm_song(u"Song", u"Singer", nullptr, nullptr));
      expect_ok_or_stopped(tm_status(TM_STATUS_PAUSED));
    }
  });
  std::thread presser([&] {
    while (!done) (void)press(TM_BUTTON_PLAY);
  });
  int left_behind = 0;
  for (int round = 0; round < kRounds; ++round) {
    tm_stop();
    {
      // Looked at while the other threads keep calling. A song that was under way during the stop
      // must have finished or given up before tm_stop returned; if it enabled the controls
      // afterwards, this would count it.
      std::lock_guard hold(lock());
      if (state().enabled || state().handlers != 0) ++left_behind;
    }
    expect_ok_or_stopped(tm_start(kWindow, report_playing_on_press));
  }
  // Both loops run until this is set, so it has to come before the joins. The joins in turn must
  // come before the function returns, because the threads use its locals by reference.
  done = true;
  player.join();
  presser.join();
  CHECK_EQ(unexpected.load(), 0);
  CHECK_EQ(left_behind, 0);
  reset();
  EXPECT_ALL_RELEASED();
}

// Agile factories are fetched once and kept for the process, with one
// reference each; everything else is still given back.
void agile_factories_kept() {
  {
    // Set before the first start, so that the controls factory is fetched as agile too.
    std::lock_guard hold(lock());
    state().agile_factories = true;
    state().files = {u"C:\\covers\\a.png"};
  }
  // The second round shows that the kept factories outlive a stop: two starts and four songs still
  // add up to one activation per class.
  for (int round = 0; round < 2; ++round) {
    start();
    CHECK_EQ(tm_song(u"Song", nullptr, nullptr, u"https://example.com/a.png"), S_OK);
    CHECK_EQ(tm_song(u"Song", nullptr, nullptr, u"C:\\covers\\a.png"), S_OK);
    // Read straight after tm_song without settle(), so the file's picture must be in place when
    // the call returns.
    CHECK_EQ(state().shown.thumbnail, std::string("file C:\\covers\\a.png"));
    tm_stop();
  }
  for (const char* name : {kControlsClass, kUriClass, kReferenceClass, kFileClass}) {
    std::printf("  class: %s\n", name);
    CHECK_EQ(state().activations[name], 1);
  }
  // Four objects may remain, one for each class named above. A second reference-holding copy or a
  // leaked song object would raise the count.
  EXPECT_ALL_RELEASED(4);
}

// A crash on any thread ends the program at once with a failure, rather than
// waiting for a debugger.
LONG WINAPI report_crash(EXCEPTION_POINTERS* info) {
  std::printf("FAILED: exception 0x%08lX\n", static_cast<unsigned long>(info->ExceptionRecord->ExceptionCode));
  // TerminateProcess ends the program without flushing the C library's buffers, so the message
  // would be lost without this.
  std::fflush(stdout);
  // Exit code 3 tells a crash from failed checks, which end with 1. The return below satisfies the
  // signature, as the process is gone by then.
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int main() {
  SetUnhandledExceptionFilter(report_crash);
  const struct {
    const char* name;
    void (*run)();
  } cases[] = {
      {"calls before tm_start fail", calls_before_start_fail},
      {"tm_start and tm_stop call in order", start_and_stop_call_in_order},
      {"tm_song calls in order", songs_call_in_order},
      {"failing calls come back", failures_come_back},
      {"texts arrive unchanged", texts_arrive_unchanged},
      {"tm_status and tm_clear call in order", status_and_clear_call_in_order},
      {"presses reach the callback", presses_reach_the_callback},
      {"tm_stop from inside the callback", stop_from_inside_the_callback},
      {"failed starts leave nothing", failed_starts_leave_nothing},
      {"other factories are fetched each time", other_factories_fetched_each_time},
      {"stop and start race other threads", stop_and_start_race_other_threads},
      {"agile factories are kept", agile_factories_kept},  // last: they stay for the process
  };
  for (const auto& c : cases) {
    // The counter runs over the whole program, so a case is judged by whether it moved during that
    // case.
    const int before = failures;
    std::printf("[ RUN  ] %s\n", c.name);
    // Gives the case a fresh fake runtime, which the expected handler token 1 and the activation
    // counts rely on.
    reset();
    c.run();
    std::printf("[ %s ] %s\n", failures == before ? " OK " : "FAIL", c.name);
    std::fflush(stdout);
  }
  std::printf("%s: %d failed check(s)\n", failures == 0 ? "PASSED" : "FAILED", failures);
  return failures == 0 ? 0 : 1;
}
