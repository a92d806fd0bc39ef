// The bridge's call sequences, results and edge cases, over the recording fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake.h"
#include "tavorin_media.h"

namespace tavorin::media {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Log = std::vector<std::string>;

constexpr HResult kAccessDenied = static_cast<HResult>(0x80070005);
constexpr HResult kUnexpected = static_cast<HResult>(0x8000FFFF);
void* const kWindow = reinterpret_cast<void*>(0x1234);

std::vector<std::int32_t> first_presses, second_presses;
void first_callback(std::int32_t button) { first_presses.push_back(button); }
void second_callback(std::int32_t button) { second_presses.push_back(button); }

const tm_char16* text(const std::optional<std::u16string>& value) {
  return value ? value->c_str() : nullptr;
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    tm_stop();
    fake.reset();
    first_presses.clear();
    second_presses.clear();
  }
  void TearDown() override { tm_stop(); }

  // Started, with the start's own operations out of the log.
  void start(tm_button_callback callback = first_callback) {
    ASSERT_EQ(tm_start(kWindow, callback), kOk);
    fake.log.clear();
  }

  fake::Platform& fake = fake::platform();
};

// Nothing but tm_stop works before tm_start, and nothing reaches the platform.
TEST_F(Bridge, CallsBeforeStartFailAndTouchNothing) {
  EXPECT_EQ(tm_song(u"Title", u"Artist", u"Album", nullptr), kFail);
  EXPECT_EQ(tm_status(3), kFail);
  EXPECT_EQ(tm_clear(), kFail);
  tm_stop();
  EXPECT_THAT(fake.log, IsEmpty());
  EXPECT_EQ(fake.apartment_joins, 0);
}

// A start offers play, pause and stop, leaves the controls hidden and closed,
// and registers for presses.
TEST_F(Bridge, StartOffersThreeButtonsAndStaysHidden) {
  ASSERT_EQ(tm_start(kWindow, first_callback), kOk);
  EXPECT_THAT(fake.log, ElementsAre("open", "play 1", "pause 1", "stop 1", "next 0", "previous 0",
                                    "status 0", "enabled 0", "add"));
  EXPECT_GE(fake.apartment_joins, 1);
  EXPECT_EQ(fake.handlers.size(), 1u);
}

// Any failing step of a start is its result, and the bridge is then not started.
TEST_F(Bridge, FailedStartLeavesBridgeStopped) {
  struct Case {
    const char* operation;
    HResult failure, expected;
  };
  const Case cases[] = {
      {"open", kAccessDenied, kAccessDenied},   {"play", kAccessDenied, kAccessDenied},
      {"pause", kAccessDenied, kAccessDenied},  {"stop", kAccessDenied, kAccessDenied},
      {"next", kAccessDenied, kAccessDenied},   {"previous", kAccessDenied, kAccessDenied},
      {"status", kAccessDenied, kAccessDenied}, {"enabled", kAccessDenied, kAccessDenied},
      {"add", kAccessDenied, kAccessDenied},    {"add", kOutOfMemory, kFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    fake.reset();
    fake.failures[c.operation] = c.failure;
    EXPECT_EQ(tm_start(kWindow, first_callback), c.expected);
    EXPECT_TRUE(fake.log.back().starts_with(c.operation)) << fake.log.back();  // nothing after it
    EXPECT_THAT(fake.handlers, IsEmpty());
    fake.failures.clear();
    EXPECT_EQ(tm_song(u"Title", nullptr, nullptr, nullptr), kFail);
  }

  // A failed start after a good one lets the earlier controls go as well.
  ASSERT_EQ(tm_start(kWindow, first_callback), kOk);
  fake.failures["open"] = kAccessDenied;
  EXPECT_EQ(tm_start(kWindow, second_callback), kAccessDenied);
  EXPECT_THAT(fake.handlers, IsEmpty());
  EXPECT_EQ(tm_song(u"Title", nullptr, nullptr, nullptr), kFail);
}

// A thread that cannot join the apartment cannot start, unless it already
// lives in another apartment.
TEST_F(Bridge, ApartmentResultDecidesStart) {
  fake.join_result = kUnexpected;
  EXPECT_EQ(tm_start(kWindow, first_callback), kFail);
  EXPECT_THAT(fake.log, IsEmpty());
  fake.join_result = kChangedMode;
  EXPECT_EQ(tm_start(kWindow, first_callback), kOk);
}

// What each song shows, and which picture lookup it makes.
TEST_F(Bridge, SongShowsWhatIsGiven) {
  struct Case {
    const char* name;
    std::optional<std::u16string> title, artist, album, thumbnail;
    fake::Display shown;
    Log log;
  };
  const std::vector<Case> cases = {
      {"all null", {}, {}, {}, {}, {1, {}, {}, {}, {}}, {"clear", "type 1", "update", "enabled 1"}},
      {"full with web picture", u"Song", u"Singer", u"Record", u"https://example.com/a.png",
       {1, "Song", "Singer", "Record", "https://example.com/a.png"},
       {"clear", "type 1", "title Song", "artist Singer", "album Record", "uri https://example.com/a.png",
        "update", "enabled 1"}},
      {"empty title", u"", {}, {}, {}, {1, "", {}, {}, {}},
       {"clear", "type 1", "title ", "update", "enabled 1"}},
      {"null title", {}, u"Singer", {}, {}, {1, {}, "Singer", {}, {}},
       {"clear", "type 1", "artist Singer", "update", "enabled 1"}},
      {"non-ASCII title", u"Caf\u00e9 \U0001F3B5", {}, {}, {}, {1, "Caf\xC3\xA9 \xF0\x9F\x8E\xB5", {}, {}, {}},
       {"clear", "type 1", "title Caf\xC3\xA9 \xF0\x9F\x8E\xB5", "update", "enabled 1"}},
      {"lone surrogate", u"a\xD800", {}, {}, {}, {1, "a\xEF\xBF\xBD", {}, {}, {}},
       {"clear", "type 1", "title a\xEF\xBF\xBD", "update", "enabled 1"}},
      {"capital scheme is a path", u"Song", {}, {}, u"HTTPS://example.com/a.png", {1, "Song", {}, {}, {}},
       {"clear", "type 1", "title Song", "file HTTPS://example.com/a.png", "update", "enabled 1"}},
      {"bare http scheme", {}, {}, {}, u"http://", {1, {}, {}, {}, "http://"},
       {"clear", "type 1", "uri http://", "update", "enabled 1"}},
      {"short of a scheme", {}, {}, {}, u"http:/", {1, {}, {}, {}, {}},
       {"clear", "type 1", "file http:/", "update", "enabled 1"}},
      {"missing file", {}, {}, {}, u"/covers/missing.png", {1, {}, {}, {}, {}},
       {"clear", "type 1", "file /covers/missing.png", "update", "enabled 1"}},
      {"existing file", {}, {}, {}, u"/covers/a.png", {1, {}, {}, {}, "/covers/a.png"},
       {"clear", "type 1", "file /covers/a.png", "update", "enabled 1"}},
      {"empty thumbnail", {}, {}, {}, u"", {1, {}, {}, {}, {}}, {"clear", "type 1", "update", "enabled 1"}},
  };
  start();
  fake.files.insert(u"/covers/a.png");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.log.clear();
    fake.enabled = false;
    EXPECT_EQ(tm_song(text(c.title), text(c.artist), text(c.album), text(c.thumbnail)), kOk);
    EXPECT_EQ(fake.shown, c.shown);
    EXPECT_EQ(fake.log, c.log);
    EXPECT_TRUE(fake.enabled);
  }
}

// A song without a picture does not keep the previous song's picture.
TEST_F(Bridge, SongDropsEarlierPicture) {
  start();
  ASSERT_EQ(tm_song(u"First", nullptr, nullptr, u"https://example.com/a.png"), kOk);
  ASSERT_EQ(tm_song(u"Second", nullptr, nullptr, nullptr), kOk);
  EXPECT_EQ(fake.shown, (fake::Display{1, "Second", {}, {}, {}}));
}

// A failing step of tm_song is its result and ends it there; a failing picture never fails it.
TEST_F(Bridge, SongFailures) {
  struct Case {
    const char* operation;
    HResult failure, expected;
    bool updated;
  };
  const Case cases[] = {
      {"clear", kAccessDenied, kAccessDenied, false},  {"type", kAccessDenied, kAccessDenied, false},
      {"title", kAccessDenied, kAccessDenied, false},  {"artist", kAccessDenied, kAccessDenied, false},
      {"album", kAccessDenied, kAccessDenied, false},  {"update", kAccessDenied, kAccessDenied, true},
      {"enabled", kAccessDenied, kAccessDenied, true}, {"title", kOutOfMemory, kFail, false},
      {"uri", kInvalidArgument, kOk, true},            {"file", kAccessDenied, kOk, true},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    fake.log.clear();
    fake.failures = {{c.operation, c.failure}};
    const char16_t* picture = std::string(c.operation) == "file" ? u"/covers/a.png" : u"https://example.com/a.png";
    EXPECT_EQ(tm_song(u"Song", u"Singer", u"Record", picture), c.expected);
    bool reached_update = std::find(fake.log.begin(), fake.log.end(), "update") != fake.log.end();
    EXPECT_EQ(reached_update, c.updated);
    if (failed(c.expected)) {
      EXPECT_TRUE(fake.log.back().starts_with(c.operation)) << fake.log.back();
    }
  }
}

// tm_status passes the value on unchanged and touches nothing else.
TEST_F(Bridge, StatusMovesOnlyThePlaybackState) {
  start();
  ASSERT_EQ(tm_song(u"Song", nullptr, nullptr, nullptr), kOk);
  fake.log.clear();
  EXPECT_EQ(tm_status(3), kOk);
  EXPECT_THAT(fake.log, ElementsAre("status 3"));
  EXPECT_EQ(fake.status, 3);
  EXPECT_EQ(fake.shown.title, "Song");
  EXPECT_TRUE(fake.enabled);

  EXPECT_EQ(tm_status(7), kInvalidArgument);  // the platform's verdict, passed through
  EXPECT_EQ(fake.log.back(), "status 7");
  fake.failures["status"] = kAccessDenied;
  EXPECT_EQ(tm_status(4), kAccessDenied);
}

// tm_clear closes, empties and hides, stopping at the first failure.
TEST_F(Bridge, ClearHidesEverything) {
  start();
  ASSERT_EQ(tm_song(u"Song", u"Singer", nullptr, u"https://example.com/a.png"), kOk);
  ASSERT_EQ(tm_status(3), kOk);
  fake.log.clear();
  EXPECT_EQ(tm_clear(), kOk);
  EXPECT_THAT(fake.log, ElementsAre("status 0", "clear", "update", "enabled 0"));
  EXPECT_EQ(fake.shown, fake::Display{});
  EXPECT_EQ(fake.status, 0);
  EXPECT_FALSE(fake.enabled);

  fake.log.clear();
  fake.failures["clear"] = kAccessDenied;
  EXPECT_EQ(tm_clear(), kAccessDenied);
  EXPECT_THAT(fake.log, ElementsAre("status 0", "clear"));
}

// Presses reach the callback until tm_stop; afterwards nothing works until the next start.
TEST_F(Bridge, StopEndsPressesAndCalls) {
  start();
  fake.press(1);
  EXPECT_THAT(first_presses, ElementsAre(1));
  tm_stop();
  EXPECT_THAT(fake.log, ElementsAre("remove 1", "enabled 0"));
  fake.press(0);
  EXPECT_THAT(first_presses, ElementsAre(1));
  EXPECT_EQ(tm_song(u"Song", nullptr, nullptr, nullptr), kFail);
  EXPECT_EQ(tm_status(3), kFail);
  ASSERT_EQ(tm_start(kWindow, first_callback), kOk);
  EXPECT_EQ(tm_song(u"Song", nullptr, nullptr, nullptr), kOk);
}

// tm_stop clears its state even when the platform refuses to unregister or hide.
TEST_F(Bridge, StopIgnoresPlatformFailures) {
  start();
  fake.failures = {{"remove", kAccessDenied}, {"enabled", kAccessDenied}};
  tm_stop();
  EXPECT_EQ(fake.handlers.size(), 1u);  // the platform kept the registration...
  EXPECT_THAT(fake.press(2), ElementsAre(kOk));
  EXPECT_THAT(first_presses, IsEmpty());  // ...but the callback is gone
  EXPECT_EQ(tm_song(u"Song", nullptr, nullptr, nullptr), kFail);
}

// What a press does with each kind of callback and event.
TEST_F(Bridge, PressesReachTheCallback) {
  start(nullptr);
  EXPECT_THAT(fake.press(0), ElementsAre(kOk));  // accepted and ignored

  start(first_callback);
  EXPECT_THAT(fake.press(2), ElementsAre(kOk));
  EXPECT_THAT(fake.press(9), ElementsAre(kOk));
  EXPECT_THAT(first_presses, ElementsAre(2, 9));

  EXPECT_THAT(fake.press_unreadable(kUnexpected), ElementsAre(kUnexpected));
  EXPECT_THAT(first_presses, ElementsAre(2, 9));
}

// A second start without a stop leaves one registration, calling the new callback.
TEST_F(Bridge, RepeatedStartKeepsOneRegistration) {
  ASSERT_EQ(tm_start(kWindow, first_callback), kOk);
  ASSERT_EQ(tm_start(kWindow, second_callback), kOk);
  EXPECT_EQ(fake.handlers.size(), 1u);
  fake.press(0);
  EXPECT_THAT(first_presses, IsEmpty());
  EXPECT_THAT(second_presses, ElementsAre(0));
}

// A host that reports playing from inside the callback.
void play_on_press(std::int32_t button) {
  if (button == TM_BUTTON_PLAY) (void)tm_status(TM_STATUS_PLAYING);
}

// Songs and statuses on one thread and presses whose callback calls back in
// on another, while a third stops and starts: every call either works or
// finds the bridge stopped, and whenever tm_stop has returned the controls
// are hidden, unregistered and let go, with nothing still at work on them.
TEST_F(Bridge, StopAndStartRaceOtherThreadsSafely) {
  constexpr int kRounds = 3000;
  ASSERT_EQ(tm_start(kWindow, play_on_press), kOk);
  std::atomic<bool> done{false};
  std::atomic<int> unexpected{0};
  auto expect_ok_or_stopped = [&](HResult result) {
    if (result != kOk && result != kFail) ++unexpected;
  };
  std::thread player([&] {
    while (!done) {
      expect_ok_or_stopped(tm_song(u"Song", u"Singer", nullptr, nullptr));
      expect_ok_or_stopped(tm_status(TM_STATUS_PAUSED));
    }
  });
  std::thread presser([&] {
    while (!done) fake.press(TM_BUTTON_PLAY);
  });

  int left_behind = 0;
  for (int round = 0; round < kRounds; ++round) {
    tm_stop();
    {
      std::lock_guard lock(fake::Platform::lock());
      if (fake.enabled || !fake.handlers.empty() || fake.live_handles != 0) ++left_behind;
    }
    expect_ok_or_stopped(tm_start(kWindow, play_on_press));
  }
  done = true;
  player.join();
  presser.join();
  tm_stop();
  EXPECT_EQ(unexpected, 0);
  EXPECT_EQ(left_behind, 0);
  EXPECT_EQ(fake.live_handles, 0);
}

}  // namespace
}  // namespace tavorin::media
