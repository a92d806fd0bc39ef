/*
 * Backs the media-controls interface with one process-wide, in-memory state, so that unit tests
 * can inject failures and read back what was done. An operation on a handle takes the shared lock,
 * logs itself, looks up an injected result for its name, and changes the state only if the outcome
 * is not a failure. Display setters write to the staged copy, which the update operation copies to
 * the shown one. Button events run the other way: the handlers are copied under the lock and then
 * called without it.
 */
#include "fake.h"

#include <cstdlib>

#include "utf16.h"

namespace tavorin::media::fake {

class Args final : public ButtonEventArgs {
 public:
  Args(std::int32_t button, HResult read) : button_(button), read_(read) {}
  // The value is written even when read_ is a failure, so after press_unreadable() a handler finds
  // 0 in `out` beside the error.
  HResult button(std::int32_t& out) override {
    out = button_;
    return read_;
  }

 private:
  std::int32_t button_;
  HResult read_;
};

// Logs `entry` and gives the result injected for `operation`, if any.
// Called with the platform's lock held.
HResult record(const std::string& operation, const std::string& entry) {
  Platform& fake = platform();
  // Logged before the lookup, so an operation that is made to fail still appears in the log.
  fake.log.push_back(entry);
  // The key is the bare operation name, not the logged text: a failure for "title" also applies to
  // the entry "title Song". It is not used up by a call.
  auto failure = fake.failures.find(operation);
  return failure == fake.failures.end() ? kOk : failure->second;
}

HResult record(const std::string& operation) { return record(operation, operation); }

HResult record_flag(const std::string& operation, bool value, bool& field) {
  HResult result = record(operation, operation + (value ? " 1" : " 0"));
  // Only negative results are failures, so an injected kFalse still stores the value.
  if (!failed(result)) field = value;
  return result;
}

// Empty text is stored as an empty string, which stays distinct from the nullopt of a text that
// was not set.
HResult record_text(const std::string& operation, std::u16string_view text,
                    std::optional<std::string>& field) {
  std::string utf8 = to_utf8(text);
  HResult result = record(operation, operation + " " + utf8);
  if (!failed(result)) field = utf8;
  return result;
}

class FakeControls final : public MediaControls {
 public:
  FakeControls() {
    std::lock_guard lock(Platform::lock());
    ++platform().live_handles;
  }
  ~FakeControls() override {
    std::lock_guard lock(Platform::lock());
    check();
    magic_ = 0;
    --platform().live_handles;
  }

  // A status of 5 is logged as "status 5" and gives kInvalidArgument with the stored status
  // unchanged. An injected failure takes precedence over the range check.
  HResult set_playback_status(std::int32_t status) override {
    auto lock = use();
    HResult result = record("status", "status " + std::to_string(status));
    // The platform checks the range, as the real one does.
    if (!failed(result) && (status < 0 || status > 4)) result = kInvalidArgument;
    if (!failed(result)) platform().status = status;
    return result;
  }
  HResult set_enabled(bool value) override { return flag("enabled", value, platform().enabled); }
  HResult set_play_enabled(bool value) override { return flag("play", value, platform().play); }
  HResult set_pause_enabled(bool value) override { return flag("pause", value, platform().pause); }
  HResult set_stop_enabled(bool value) override { return flag("stop", value, platform().stop); }
  HResult set_next_enabled(bool value) override { return flag("next", value, platform().next); }
  HResult set_previous_enabled(bool value) override { return flag("previous", value, platform().previous); }

  HResult clear_display() override {
    auto lock = use();
    HResult result = record("clear");
    // What is shown stays as it was until update_display().
    if (!failed(result)) platform().staged = Display{};
    return result;
  }
  HResult set_display_type(std::int32_t type) override {
    auto lock = use();
    HResult result = record("type", "type " + std::to_string(type));
    if (!failed(result)) platform().staged.type = type;
    return result;
  }
  HResult set_title(std::u16string_view text) override { return staged_text("title", text, platform().staged.title); }
  HResult set_artist(std::u16string_view text) override {
    return staged_text("artist", text, platform().staged.artist);
  }
  HResult set_album(std::u16string_view text) override { return staged_text("album", text, platform().staged.album); }
  HResult set_thumbnail_from_uri(std::u16string_view uri) override {
    return staged_text("uri", uri, platform().staged.thumbnail);
  }
  HResult set_thumbnail_from_file(std::u16string_view path) override {
    auto lock = use();
    HResult result = record("file", "file " + to_utf8(path));
    // The lookup is an exact match on the UTF-16 path, while the log and the staged thumbnail hold
    // it as UTF-8.
    if (!failed(result) && !platform().files.contains(std::u16string(path))) result = kFileNotFound;
    if (!failed(result)) platform().staged.thumbnail = to_utf8(path);
    return result;
  }
  HResult update_display() override {
    auto lock = use();
    HResult result = record("update");
    // A copy, so the staged data stays: a later update without a clear shows it again, with
    // whatever was set in between.
    if (!failed(result)) platform().shown = platform().staged;
    return result;
  }

  HResult add_button_pressed(ButtonHandler handler, EventToken& token) override {
    auto lock = use();
    HResult result = record("add");
    // On an injected failure nothing is registered and `token` keeps its old value.
    if (failed(result)) return result;
    token = platform().next_token++;
    platform().handlers[token] = handler;
    return result;
  }
  HResult remove_button_pressed(EventToken token) override {
    auto lock = use();
    HResult result = record("remove", "remove " + std::to_string(token));
    if (!failed(result)) platform().handlers.erase(token);
    return result;
  }

 private:
  static constexpr std::uint32_t kAlive = 0x600D600D;

  // The platform's lock for one operation, after checking that this handle
  // still exists (a use after destruction is the fault tests look for).
  std::unique_lock<std::mutex> use() {
    // Ownership moves to the caller's local, which holds the lock until its method returns. The
    // mutex is not recursive, so one locked operation must not call another.
    std::unique_lock lock(Platform::lock());
    check();
    return lock;
  }
  void check() const {
    if (magic_ != kAlive) std::abort();
  }

  HResult flag(const std::string& operation, bool value, bool& field) {
    auto lock = use();
    return record_flag(operation, value, field);
  }
  HResult staged_text(const std::string& operation, std::u16string_view text, std::optional<std::string>& field) {
    auto lock = use();
    return record_text(operation, text, field);
  }

  std::uint32_t magic_ = kAlive;
};

Platform& platform() {
  static Platform fake;
  return fake;
}

// Kept outside the Platform object, because reset() assigns a whole new Platform and a mutex
// cannot be assigned.
std::mutex& Platform::lock() {
  static std::mutex mutex;
  return mutex;
}

void Platform::reset() {
  std::lock_guard lock(Platform::lock());
  // Handles that are still open will count themselves down later; starting them from 0 would take
  // the count to -1.
  int live = live_handles;
  *this = Platform{};
  live_handles = live;
}

// Calls every handler registered now, as the platform raises one event: the
// handlers run without the platform's lock, so they may call back into it.
std::vector<HResult> raise(std::int32_t button, HResult read) {
  // Iterating over a copy lets a handler add or remove registrations without disturbing the loop.
  std::map<EventToken, ButtonHandler> handlers;
  {
    std::lock_guard lock(Platform::lock());
    handlers = platform().handlers;
  }
  std::vector<HResult> results;
  // The map is ordered by token, so handlers run, and their results are listed, in order of
  // registration.
  for (auto [token, handler] : handlers) {
    Args args(button, read);
    results.push_back(handler(args));
  }
  return results;
}

std::vector<HResult> Platform::press(std::int32_t button) { return raise(button, kOk); }

std::vector<HResult> Platform::press_unreadable(HResult read_error) { return raise(0, read_error); }

}  // namespace tavorin::media::fake

// The fake platform's entry points, in place of a real backend's.
namespace tavorin::media {

HResult join_apartment() {
  std::lock_guard lock(fake::Platform::lock());
  fake::Platform& platform = fake::platform();
  ++platform.apartment_joins;
  return platform.join_result;
}

HResult open_controls(void*, std::unique_ptr<MediaControls>& out) {
  HResult result = kOk;
  {
    // The lock must end with this block: the FakeControls constructor takes the same mutex and
    // would otherwise deadlock.
    std::lock_guard lock(fake::Platform::lock());
    result = fake::record("open");
  }
  if (!failed(result)) out = std::make_unique<fake::FakeControls>();
  return result;
}

}  // namespace tavorin::media
