// The built library on a real (private) session bus, loaded with dlopen as the
// host loads it, and watched and driven with playerctl.
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session_bus.h"
#include "tavorin_media.h"

namespace tavorin::media::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::int32_t kFail = static_cast<std::int32_t>(0x80004005);
constexpr std::int32_t kInvalidArgument = static_cast<std::int32_t>(0x80070057);

// The five exports, looked up by name in the loaded library.
struct Library {
  decltype(&::tm_start) start = nullptr;
  decltype(&::tm_song) song = nullptr;
  decltype(&::tm_status) status = nullptr;
  decltype(&::tm_clear) clear = nullptr;
  decltype(&::tm_stop) stop = nullptr;

  static const Library& get() {
    static const Library library = load();
    return library;
  }

 private:
  static Library load() {
    Library library;
    void* handle = ::dlopen(TAVORIN_MEDIA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return library;
    library.start = reinterpret_cast<decltype(start)>(::dlsym(handle, "tm_start"));
    library.song = reinterpret_cast<decltype(song)>(::dlsym(handle, "tm_song"));
    library.status = reinterpret_cast<decltype(status)>(::dlsym(handle, "tm_status"));
    library.clear = reinterpret_cast<decltype(clear)>(::dlsym(handle, "tm_clear"));
    library.stop = reinterpret_cast<decltype(stop)>(::dlsym(handle, "tm_stop"));
    return library;
  }
};

// Presses as the callback saw them, with the thread each arrived on.
struct Presses {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::int32_t> buttons;
  std::vector<std::thread::id> threads;

  void add(std::int32_t button) {
    std::lock_guard lock(mutex);
    buttons.push_back(button);
    threads.push_back(std::this_thread::get_id());
    changed.notify_all();
  }
  // The buttons once `count` have arrived, or whatever came within `limit`.
  std::vector<std::int32_t> wait_for(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [&] { return buttons.size() >= count; });
    return buttons;
  }
  void clear() {
    std::lock_guard lock(mutex);
    buttons.clear();
    threads.clear();
  }
};

Presses presses, other_presses;
void record_press(std::int32_t button) { presses.add(button); }
void record_other_press(std::int32_t button) { other_presses.add(button); }
// A host that answers a play press by reporting that it plays.
void play_on_press(std::int32_t button) {
  if (button == TM_BUTTON_PLAY) Library::get().status(TM_STATUS_PLAYING);
  presses.add(button);
}

// A host that lets the controls go when stop is pressed.
void stop_on_press(std::int32_t button) {
  if (button == TM_BUTTON_STOP) Library::get().stop();
  presses.add(button);
}

// A host that starts over from inside the callback when stop is pressed,
// with or without a tm_stop first, and shows a song on the new start.
std::atomic<std::int32_t> restart_result{-1};
template <bool kStopFirst>
void restart_on_press(std::int32_t button) {
  if (button == TM_BUTTON_STOP) {
    if (kStopFirst) Library::get().stop();
    std::int32_t result = Library::get().start(nullptr, record_other_press);
    if (result == 0) result = Library::get().song(u"Again", nullptr, nullptr, nullptr);
    restart_result = result;
  }
  presses.add(button);
}

Output playerctl(const std::string& arguments) { return run("playerctl -p tavorin " + arguments + " 2>/dev/null"); }

std::string metadata(const std::string& format) {
  return playerctl("metadata --format '" + format + "'").text;
}

// Names of the MPRIS players on the bus.
std::vector<std::string> players() {
  Output listed = run("playerctl -l 2>/dev/null");
  std::vector<std::string> names;
  std::size_t start = 0;
  while (listed.status == 0 && start < listed.text.size()) {
    std::size_t end = listed.text.find('\n', start);
    if (end == std::string::npos) end = listed.text.size();
    names.push_back(listed.text.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::string instance_name() { return "tavorin.instance" + std::to_string(::getpid()); }

class Mpris : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.running()) << "dbus-daemon did not start";
    ASSERT_NE(media.start, nullptr) << "library or exports not found: " << TAVORIN_MEDIA_LIBRARY;
    presses.clear();
    other_presses.clear();
  }
  void TearDown() override { media.stop(); }

  void start_showing(tm_button_callback callback = record_press) {
    ASSERT_EQ(media.start(nullptr, callback), 0);
    ASSERT_EQ(media.song(u"Song", u"Singer", u"Record", nullptr), 0);
  }

  SessionBus bus;
  const Library& media = Library::get();
};

// The song's fields, the player's name and each status as playerctl shows them.
TEST_F(Mpris, PlayerctlShowsSongAndStatus) {
  ASSERT_EQ(media.start(nullptr, record_press), 0);
  EXPECT_THAT(players(), ElementsAre(instance_name()));
  EXPECT_EQ(playerctl("status").text, "Stopped");

  ASSERT_EQ(media.song(u"T\u00edtulo \U0001F3B5", u"Singer", u"Record", u"https://example.com/cover.png"), 0);
  EXPECT_EQ(metadata("{{xesam:title}}|{{xesam:artist}}|{{xesam:album}}|{{mpris:artUrl}}"),
            "T\u00edtulo \U0001F3B5|Singer|Record|https://example.com/cover.png");

  const struct {
    std::int32_t status;
    const char* shown;
  } statuses[] = {{3, "Playing"}, {4, "Paused"}, {2, "Stopped"}, {3, "Playing"}, {1, "Stopped"}, {0, "Stopped"}};
  for (const auto& s : statuses) {
    SCOPED_TRACE(s.status);
    EXPECT_EQ(media.status(s.status), 0);
    EXPECT_EQ(playerctl("status").text, s.shown);
  }
  EXPECT_EQ(metadata("{{xesam:title}}"), "T\u00edtulo \U0001F3B5");  // status changes leave the song

  EXPECT_EQ(media.status(3), 0);
  EXPECT_EQ(media.status(5), kInvalidArgument);
  EXPECT_EQ(media.status(-1), kInvalidArgument);
  EXPECT_EQ(playerctl("status").text, "Playing");
}

// Which picture URL each thumbnail gives: web addresses as they are, existing
// files as file:// URLs, and nothing for anything that cannot be used.
TEST_F(Mpris, ThumbnailsBecomeArtUrls) {
  std::filesystem::path directory = std::filesystem::temp_directory_path() /
                                    ("tavorin-media-art-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  std::filesystem::path cover = directory / "cover art #1.png";
  std::ofstream(cover) << "png";
  const std::string directory_url = "file://" + directory.string();

  const struct {
    std::u16string thumbnail;
    std::string art_url;
  } cases[] = {
      {u"https://example.com/a.png", "https://example.com/a.png"},
      {u"http://example.com/a b.png", ""},  // no valid address
      {u"HTTPS://example.com/a.png", ""},   // a path, and no such file
      {std::filesystem::path(cover).u16string(), directory_url + "/cover%20art%20%231.png"},
      {(directory / "missing.png").u16string(), ""},
      {directory.u16string(), ""},  // a directory is no picture
      {u"cover art #1.png", ""},    // relative paths are not looked up
  };
  ASSERT_EQ(media.start(nullptr, record_press), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.art_url);
    EXPECT_EQ(media.song(u"Song", nullptr, nullptr, c.thumbnail.c_str()), 0);
    EXPECT_EQ(metadata("{{mpris:artUrl}}"), c.art_url);
    EXPECT_EQ(metadata("{{xesam:title}}"), "Song");
  }
  std::filesystem::remove_all(directory);
}

// An empty title is shown as an empty text; a null one leaves no title at all,
// and tm_clear leaves no song.
TEST_F(Mpris, EmptyNullAndClearedSongs) {
  ASSERT_EQ(media.start(nullptr, record_press), 0);
  ASSERT_EQ(media.song(u"", u"Singer", nullptr, nullptr), 0);
  EXPECT_THAT(playerctl("metadata").text, ::testing::HasSubstr("xesam:title"));
  EXPECT_EQ(metadata("[{{xesam:title}}]"), "[]");

  ASSERT_EQ(media.song(nullptr, u"Singer", nullptr, nullptr), 0);
  EXPECT_THAT(playerctl("metadata").text, ::testing::Not(::testing::HasSubstr("xesam:title")));
  EXPECT_EQ(metadata("{{xesam:artist}}"), "Singer");

  ASSERT_EQ(media.status(3), 0);
  ASSERT_EQ(media.clear(), 0);
  EXPECT_EQ(playerctl("status").text, "Stopped");
  EXPECT_THAT(playerctl("metadata").text, ::testing::Not(::testing::HasSubstr("xesam:artist")));
}

// Play, pause and stop, and play-pause as the button that applies, reach the
// callback on the bridge's own thread.
TEST_F(Mpris, ButtonsReachTheCallback) {
  start_showing();
  const struct {
    std::int32_t status;
    const char* command;
    std::int32_t button;
  } cases[] = {{0, "play", 0}, {3, "pause", 1}, {3, "stop", 2}, {3, "play-pause", 1}, {4, "play-pause", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    presses.clear();
    ASSERT_EQ(media.status(c.status), 0);
    EXPECT_EQ(playerctl(c.command).status, 0);
    EXPECT_THAT(presses.wait_for(1), ElementsAre(c.button));
  }
  EXPECT_NE(presses.threads.at(0), std::this_thread::get_id());
}

// The callback may call back into the bridge from the bus thread.
TEST_F(Mpris, CallbackMayReportItsNewState) {
  start_showing(play_on_press);
  EXPECT_EQ(playerctl("play").status, 0);
  EXPECT_THAT(presses.wait_for(1), ElementsAre(0));
  EXPECT_EQ(playerctl("status").text, "Playing");
}

// The callback may even stop the bridge; the player then leaves the bus.
TEST_F(Mpris, CallbackMayStopTheBridge) {
  start_showing(stop_on_press);
  EXPECT_EQ(playerctl("stop").status, 0);
  EXPECT_THAT(presses.wait_for(1), ElementsAre(2));
  std::vector<std::string> left = players();
  for (int attempt = 0; attempt < 100 && !left.empty(); ++attempt) {
    std::this_thread::sleep_for(20ms);
    left = players();
  }
  EXPECT_THAT(left, IsEmpty());
  EXPECT_EQ(media.song(u"Song", nullptr, nullptr, nullptr), kFail);
}

// The callback may start the bridge again, after a tm_stop or without one:
// the new player takes the name at once and serves the new callback.
TEST_F(Mpris, CallbackMayStartTheBridgeAgain) {
  const struct {
    const char* name;
    tm_button_callback callback;
  } cases[] = {{"stop, then start", restart_on_press<true>}, {"start alone", restart_on_press<false>}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    presses.clear();
    other_presses.clear();
    restart_result = -1;
    start_showing(c.callback);
    EXPECT_EQ(playerctl("stop").status, 0);
    EXPECT_THAT(presses.wait_for(1), ElementsAre(TM_BUTTON_STOP));
    EXPECT_EQ(restart_result, 0) << std::hex << restart_result;
    EXPECT_THAT(players(), ElementsAre(instance_name()));
    EXPECT_EQ(metadata("{{xesam:title}}"), "Again");
    EXPECT_EQ(playerctl("play").status, 0);
    EXPECT_THAT(other_presses.wait_for(1), ElementsAre(TM_BUTTON_PLAY));
    media.stop();
  }
}

// Noncharacters in the song's texts are shown as U+FFFD, which the bus
// accepts, and the player goes on answering.
TEST_F(Mpris, NoncharactersBecomeReplacementCharacters) {
  ASSERT_EQ(media.start(nullptr, record_press), 0);
  EXPECT_EQ(media.song(u"a\xFFFE" u"b", u"\xFDD0", u"\U0001FFFF", nullptr), 0);
  EXPECT_EQ(metadata("{{xesam:title}}|{{xesam:artist}}|{{xesam:album}}"), "a\uFFFDb|\uFFFD|\uFFFD");
  EXPECT_EQ(playerctl("status").text, "Stopped");
  ASSERT_EQ(media.status(TM_STATUS_PLAYING), 0);
  EXPECT_EQ(playerctl("status").text, "Playing");
}

// Hidden controls offer no buttons: presses before a song or after tm_clear are ignored.
TEST_F(Mpris, HiddenControlsIgnorePresses) {
  ASSERT_EQ(media.start(nullptr, record_press), 0);
  playerctl("play");
  ASSERT_EQ(media.song(u"Song", nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(media.clear(), 0);
  playerctl("play");
  EXPECT_THAT(presses.wait_for(1, 300ms), IsEmpty());
}

// After tm_stop the player is gone from the bus and the bridge refuses songs.
TEST_F(Mpris, StopRemovesThePlayer) {
  start_showing();
  ASSERT_THAT(players(), ElementsAre(instance_name()));
  media.stop();
  EXPECT_THAT(players(), IsEmpty());
  EXPECT_NE(playerctl("play").status, 0);
  EXPECT_EQ(media.song(u"Song", nullptr, nullptr, nullptr), kFail);
  EXPECT_THAT(presses.wait_for(1, 200ms), IsEmpty());
}

// Two starts in a row leave one player, whose presses reach only the newer callback.
TEST_F(Mpris, RepeatedStartLeavesOnePlayer) {
  ASSERT_EQ(media.start(nullptr, record_press), 0);
  ASSERT_EQ(media.start(nullptr, record_other_press), 0);
  EXPECT_THAT(players(), ElementsAre(instance_name()));
  ASSERT_EQ(media.song(u"Song", nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(playerctl("stop").status, 0);
  EXPECT_THAT(other_presses.wait_for(1), ElementsAre(2));
  EXPECT_THAT(presses.wait_for(1, 200ms), IsEmpty());
}

// Without a bus, tm_start fails with a Win32-facility code; when the bus goes
// away, the next change fails the same way.
TEST_F(Mpris, BusFailuresBecomeWin32Codes) {
  auto is_win32_failure = [](std::int32_t result) {
    return (static_cast<std::uint32_t>(result) & 0xFFFF0000u) == 0x80070000u;
  };
  start_showing();
  bus.kill();
  std::int32_t result = 0;
  for (int attempt = 0; attempt < 100 && result == 0; ++attempt) {
    result = media.status(attempt % 2 == 0 ? 3 : 4);
    if (result == 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(is_win32_failure(result)) << std::hex << result;
  media.stop();

  result = media.start(nullptr, record_press);
  EXPECT_TRUE(is_win32_failure(result)) << std::hex << result;
  EXPECT_EQ(media.song(u"Song", nullptr, nullptr, nullptr), kFail);
}

// Songs and statuses on one thread while another stops and starts: every call
// either works or finds the bridge stopped, and afterwards the player is gone
// and a new start shows songs as before.
TEST_F(Mpris, StopAndStartRaceSongsSafely) {
  constexpr int kRounds = 2000;
  ASSERT_EQ(media.start(nullptr, record_press), 0);
  std::atomic<bool> done{false};
  std::atomic<int> unexpected{0};
  auto expect_ok_or_stopped = [&](std::int32_t result) {
    if (result != 0 && result != kFail) ++unexpected;
  };
  std::thread player([&] {
    while (!done) {
      expect_ok_or_stopped(media.song(u"Song", u"Singer", nullptr, nullptr));
      expect_ok_or_stopped(media.status(TM_STATUS_PLAYING));
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    media.stop();
    expect_ok_or_stopped(media.start(nullptr, record_press));
  }
  done = true;
  player.join();
  media.stop();
  EXPECT_EQ(unexpected, 0);
  EXPECT_THAT(players(), IsEmpty());

  start_showing();
  EXPECT_EQ(metadata("{{xesam:title}}"), "Song");
}

}  // namespace
}  // namespace tavorin::media::testing
