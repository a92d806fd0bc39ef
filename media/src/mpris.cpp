// Linux media controls: an MPRIS 2 player on the D-Bus session bus, served
// with sd-bus from a dispatch thread of its own.
//
// sd-bus objects are not thread-safe, so one mutex guards the connection and
// everything its callbacks read: the dispatch thread holds it while
// processing messages and releases it while waiting; host threads take it to
// change state and emit PropertiesChanged. Button presses are collected while
// processing and handed to the handlers with the mutex released, so a handler
// may call back into the bridge.
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "art_url.h"
#include "controls.h"
#include "errno_hresult.h"
#include "utf16.h"

namespace tavorin::media {
namespace {

constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kIdentity = "Tavorin";

constexpr std::int32_t kButtonPlay = 0;
constexpr std::int32_t kButtonPause = 1;
constexpr std::int32_t kButtonStop = 2;
constexpr std::int32_t kStatusPlaying = 3;

// sd-bus returns a negated errno on failure: -ENOENT becomes 0x80070002. Positive results are
// successes too and become kOk.
HResult from_sd(int result) { return result < 0 ? hresult_from_errno(-result) : kOk; }

// The name depends only on the process id, so two players in one process compete for it; the old
// one has to give it up before the next can open.
std::string bus_name() {
  return "org.mpris.MediaPlayer2.tavorin.instance" + std::to_string(::getpid());
}

// The texts are kept as UTF-8, ready for the bus. An unset field is left out of the metadata,
// whereas an empty string is sent as one.
struct Display {
  std::int32_t type = 0;
  std::optional<std::string> title, artist, album, art_url;
};

class PressArgs final : public ButtonEventArgs {
 public:
  explicit PressArgs(std::int32_t button) : button_(button) {}
  HResult button(std::int32_t& out) override {
    out = button_;
    return kOk;
  }

 private:
  std::int32_t button_;
};

// The player on the bus, shared by the controls handle and the dispatch thread.
class Player {
 public:
  ~Player();
  HResult open();
  void run();
  // Stops serving: the dispatch thread ends at its next turn, and the bus
  // name is given up now, so that a new player can take it at once, even
  // while this one's thread is still running a button handler.
  void leave();

  // Everything below is used with `mutex` held.
  std::mutex mutex;
  bool stopping = false;
  std::int32_t status = 0;
  bool enabled = false, play = false, pause = false, stop = false, next = false, previous = false;
  Display staged, shown;
  std::uint64_t track = 0;  // counts published songs, for mpris:trackid
  // Ordered by token, so handlers are called in order of registration. Tokens start at 1 and are
  // not reused within a player.
  std::map<EventToken, ButtonHandler> handlers;
  EventToken next_token = 1;

  HResult emit(std::vector<const char*> properties);
  void wake();
  void press(std::int32_t button);

 private:
  void deliver_presses(std::unique_lock<std::mutex>& lock);

  // Null until open() connects; together with named_ and wake_fd_ it tells the destructor how far
  // open() got.
  sd_bus* bus_ = nullptr;
  bool named_ = false;  // whether this connection holds the bus name
  // An eventfd that interrupts the dispatch thread's poll().
  int wake_fd_ = -1;
  // Buttons pressed during sd_bus_process(), in order, waiting for deliver_presses().
  std::vector<std::int32_t> presses_;
};

// ---- bus callbacks (called by sd-bus with the player's mutex held) ----

Player& player_of(void* userdata) { return *static_cast<Player*>(userdata); }

int reply_empty(sd_bus_message* message) { return sd_bus_reply_method_return(message, ""); }

// The press is only queued here, so the caller gets its reply without waiting for the handlers,
// and no handler runs with the mutex held.
int on_play(sd_bus_message* message, void* userdata, sd_bus_error*) {
  player_of(userdata).press(kButtonPlay);
  return reply_empty(message);
}

int on_pause(sd_bus_message* message, void* userdata, sd_bus_error*) {
  player_of(userdata).press(kButtonPause);
  return reply_empty(message);
}

int on_stop(sd_bus_message* message, void* userdata, sd_bus_error*) {
  player_of(userdata).press(kButtonStop);
  return reply_empty(message);
}

// The button that applies now: pause while playing, play otherwise.
int on_play_pause(sd_bus_message* message, void* userdata, sd_bus_error*) {
  Player& player = player_of(userdata);
  // The choice rests on the status last set by the host. With status 3 a pause is queued, with 4
  // or 0 a play; press() still drops it if that button is not offered.
  player.press(player.status == kStatusPlaying ? kButtonPause : kButtonPlay);
  return reply_empty(message);
}

// Next, previous, seeking, opening and raising are never offered.
int on_unoffered(sd_bus_message* message, void*, sd_bus_error*) { return reply_empty(message); }

// MPRIS knows three states, so closed (0) and changing (1) are reported as "Stopped" along with 2.
int get_playback_status(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                        void* userdata, sd_bus_error*) {
  std::int32_t status = player_of(userdata).status;
  const char* text = status == 3 ? "Playing" : status == 4 ? "Paused" : "Stopped";
  return sd_bus_message_append(reply, "s", text);
}

// One getter serves all the Can* properties that can change, told apart by the property name. Each
// flag counts only while the controls are enabled: with play set but enabled false, CanPlay is
// false.
int get_capability(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                   void* userdata, sd_bus_error*) {
  const Player& player = player_of(userdata);
  std::string_view name(property);
  bool value = false;
  if (name == "CanPlay") value = player.enabled && player.play;
  if (name == "CanPause") value = player.enabled && player.pause;
  if (name == "CanGoNext") value = player.enabled && player.next;
  if (name == "CanGoPrevious") value = player.enabled && player.previous;
  if (name == "CanControl") value = player.enabled;
  return sd_bus_message_append(reply, "b", static_cast<int>(value));
}

int get_false(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
              sd_bus_error*) {
  return sd_bus_message_append(reply, "b", 0);
}

int get_one(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  // The literal has to be a double, since "d" reads a double from the variable arguments and an
  // int would be misread.
  return sd_bus_message_append(reply, "d", 1.0);
}

int get_position(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                 sd_bus_error*) {
  // "x" reads 64 bits from the variable arguments, hence the cast of the plain 0.
  return sd_bus_message_append(reply, "x", static_cast<std::int64_t>(0));
}

int get_identity(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                 sd_bus_error*) {
  return sd_bus_message_append(reply, "s", kIdentity);
}

int get_empty_list(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                   sd_bus_error*) {
  // An array is appended as its element count followed by the elements; a count of 0 needs nothing
  // more.
  return sd_bus_message_append(reply, "as", 0);
}

// One a{sv} entry whose variant holds `type` with the given values.
template <typename... Values>
int append_entry(sd_bus_message* reply, const char* key, const char* type, Values... values) {
  int result = sd_bus_message_open_container(reply, 'e', "sv");
  if (result >= 0) result = sd_bus_message_append(reply, "s", key);
  if (result >= 0) result = sd_bus_message_append(reply, "v", type, values...);
  if (result >= 0) result = sd_bus_message_close_container(reply);
  return result;
}

// Builds the a{sv} dictionary from the shown data, not the staged data, so a half-prepared update
// is not visible on the bus. Before the first update it is an empty dictionary. sd-bus calls this
// both for a client's read and while emit() composes the change signal.
int get_metadata(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                 sd_bus_error*) {
  const Player& player = player_of(userdata);
  const Display& shown = player.shown;
  int result = sd_bus_message_open_container(reply, 'a', "{sv}");
  if (result >= 0 && shown.type == kDisplayTypeMusic) {
    // The id must be a valid object path. The counter goes up before the signal is sent, so the
    // first published song is /org/tavorin/track/1.
    std::string track_id = "/org/tavorin/track/" + std::to_string(player.track);
    result = append_entry(reply, "mpris:trackid", "o", track_id.c_str());
  }
  if (result >= 0 && shown.title) result = append_entry(reply, "xesam:title", "s", shown.title->c_str());
  if (result >= 0 && shown.artist) {
    // xesam:artist is a list of strings; the whole artist text goes in as its single element.
    result = append_entry(reply, "xesam:artist", "as", 1, shown.artist->c_str());
  }
  if (result >= 0 && shown.album) result = append_entry(reply, "xesam:album", "s", shown.album->c_str());
  if (result >= 0 && shown.art_url) result = append_entry(reply, "mpris:artUrl", "s", shown.art_url->c_str());
  if (result >= 0) result = sd_bus_message_close_container(reply);
  return result;
}

constexpr std::uint64_t kUnprivileged = SD_BUS_VTABLE_UNPRIVILEGED;
constexpr std::uint64_t kConst = SD_BUS_VTABLE_PROPERTY_CONST;
constexpr std::uint64_t kEmitsChange = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;

// sd-bus keeps using the table after registration, so it needs static lifetime. The signatures
// here must agree with what the getters append.
const sd_bus_vtable kRootVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Raise", "", "", on_unoffered, kUnprivileged),
    SD_BUS_METHOD("Quit", "", "", on_unoffered, kUnprivileged),
    SD_BUS_PROPERTY("CanQuit", "b", get_false, 0, kConst),
    SD_BUS_PROPERTY("CanRaise", "b", get_false, 0, kConst),
    SD_BUS_PROPERTY("HasTrackList", "b", get_false, 0, kConst),
    SD_BUS_PROPERTY("Identity", "s", get_identity, 0, kConst),
    SD_BUS_PROPERTY("SupportedUriSchemes", "as", get_empty_list, 0, kConst),
    SD_BUS_PROPERTY("SupportedMimeTypes", "as", get_empty_list, 0, kConst),
    SD_BUS_VTABLE_END,
};

// Each property that emit() is asked to announce must carry kEmitsChange here, because sd-bus
// refuses to signal one without it. There is no property for the stop button, and Position is not
// announced.
const sd_bus_vtable kPlayerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Play", "", "", on_play, kUnprivileged),
    SD_BUS_METHOD("Pause", "", "", on_pause, kUnprivileged),
    SD_BUS_METHOD("Stop", "", "", on_stop, kUnprivileged),
    SD_BUS_METHOD("PlayPause", "", "", on_play_pause, kUnprivileged),
    SD_BUS_METHOD("Next", "", "", on_unoffered, kUnprivileged),
    SD_BUS_METHOD("Previous", "", "", on_unoffered, kUnprivileged),
    SD_BUS_METHOD("Seek", "x", "", on_unoffered, kUnprivileged),
    SD_BUS_METHOD("SetPosition", "ox", "", on_unoffered, kUnprivileged),
    SD_BUS_METHOD("OpenUri", "s", "", on_unoffered, kUnprivileged),
    SD_BUS_PROPERTY("PlaybackStatus", "s", get_playback_status, 0, kEmitsChange),
    SD_BUS_PROPERTY("Metadata", "a{sv}", get_metadata, 0, kEmitsChange),
    SD_BUS_PROPERTY("CanPlay", "b", get_capability, 0, kEmitsChange),
    SD_BUS_PROPERTY("CanPause", "b", get_capability, 0, kEmitsChange),
    SD_BUS_PROPERTY("CanGoNext", "b", get_capability, 0, kEmitsChange),
    SD_BUS_PROPERTY("CanGoPrevious", "b", get_capability, 0, kEmitsChange),
    SD_BUS_PROPERTY("CanControl", "b", get_capability, 0, kEmitsChange),
    SD_BUS_PROPERTY("CanSeek", "b", get_false, 0, kConst),
    SD_BUS_PROPERTY("Rate", "d", get_one, 0, kConst),
    SD_BUS_PROPERTY("MinimumRate", "d", get_one, 0, kConst),
    SD_BUS_PROPERTY("MaximumRate", "d", get_one, 0, kConst),
    SD_BUS_PROPERTY("Volume", "d", get_one, 0, kConst),
    SD_BUS_PROPERTY("Position", "x", get_position, 0, 0),
    SD_BUS_SIGNAL("Seeked", "x", 0),
    SD_BUS_VTABLE_END,
};

// ---- the player ----

Player::~Player() {
  if (bus_ != nullptr) {
    if (named_) (void)sd_bus_release_name(bus_, bus_name().c_str());
    sd_bus_flush_close_unref(bus_);
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Both interfaces are registered before the name is requested, so a client that sees the name
// appear finds them in place. The first failing step skips the rest, and the destructor undoes
// what was done.
HResult Player::open() {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return hresult_from_errno(errno);
  int result = sd_bus_open_user(&bus_);
  if (result >= 0) {
    // `this` becomes the userdata that player_of() casts back, so the player must stay at this
    // address while the bus is open.
    result = sd_bus_add_object_vtable(bus_, nullptr, kObjectPath, kRootInterface, kRootVtable, this);
  }
  if (result >= 0) {
    result = sd_bus_add_object_vtable(bus_, nullptr, kObjectPath, kPlayerInterface, kPlayerVtable, this);
  }
  // Without flags the request does not queue: a name held by another connection fails with EEXIST,
  // which comes out as 0x800700B7.
  if (result >= 0) result = sd_bus_request_name(bus_, bus_name().c_str(), 0);
  named_ = result >= 0;
  return from_sd(result);
}

void Player::leave() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
    if (named_) (void)sd_bus_release_name(bus_, bus_name().c_str());
    // Keeps the destructor from releasing the name a second time, when a newer player may hold it.
    named_ = false;
  }
  // Without this the dispatch thread could stay in poll() without limit and not see `stopping`. It
  // comes after the mutex is released, so the woken thread need not wait for it.
  wake();
}

// Milliseconds until sd-bus's next deadline (absolute, CLOCK_MONOTONIC), or -1.
int poll_timeout(std::uint64_t deadline_usec) {
  if (deadline_usec == UINT64_MAX) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  std::uint64_t now_usec = std::uint64_t(now.tv_sec) * 1000000u + std::uint64_t(now.tv_nsec) / 1000u;
  if (deadline_usec <= now_usec) return 0;
  // Rounds up: 1500 microseconds left give 2 ms. Rounding down would wake the loop before the
  // deadline and, in the last millisecond, make it spin with a timeout of 0.
  std::uint64_t wait_ms = (deadline_usec - now_usec + 999) / 1000;
  // The cap keeps the value within an int. Waking early does no harm, since the loop then computes
  // the timeout afresh.
  return wait_ms > 60000 ? 60000 : static_cast<int>(wait_ms);
}

// Each turn processes messages until sd-bus has none left, then delivers the collected presses,
// and sleeps only when there was neither. The mutex is held throughout, except while handlers run
// and during the wait.
void Player::run() {
  std::unique_lock lock(mutex);
  while (!stopping) {
    int result = 0;
    while ((result = sd_bus_process(bus_, nullptr)) > 0) {
    }
    if (result < 0) break;  // the connection is gone: nothing left to serve
    if (!presses_.empty()) {
      deliver_presses(lock);
      // The mutex was free while the handlers ran, so `stopping` may be set or new messages may
      // have come in; both are checked again before sleeping.
      continue;
    }
    // Descriptor and events are read under the mutex, as the bus may not be touched once it is
    // released. The events include writing when output is still queued.
    pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                     {wake_fd_, POLLIN, 0}};
    std::uint64_t deadline = UINT64_MAX;
    (void)sd_bus_get_timeout(bus_, &deadline);
    // Host threads need the mutex during the wait. A wake() that comes between this unlock and
    // poll() is not lost, because the eventfd stays readable until it is read.
    lock.unlock();
    (void)::poll(fds, 2, poll_timeout(deadline));
    // Reading resets the counter, so several wakes collapse into one. The descriptor is
    // non-blocking because poll() may have returned for the bus or the timeout, with nothing here
    // to read.
    std::uint64_t count = 0;
    (void)!::read(wake_fd_, &count, sizeof count);
    lock.lock();
  }
}

// Enters and leaves with `lock` held, but releases it around the handlers. Both the presses and
// the handlers are taken out first, so a handler can change registrations or cause new presses
// without disturbing these loops.
void Player::deliver_presses(std::unique_lock<std::mutex>& lock) {
  std::vector<std::int32_t> presses = std::move(presses_);
  // A moved-from vector has no specified content, so it is emptied explicitly; leftovers would be
  // delivered again.
  presses_.clear();
  std::map<EventToken, ButtonHandler> current = handlers;
  lock.unlock();
  for (std::int32_t button : presses) {
    for (const auto& [token, handler] : current) {
      PressArgs args(button);
      (void)handler(args);
    }
  }
  lock.lock();
}

// A press of a button the controls do not offer has no effect, as on a
// platform where that button cannot be pressed.
void Player::press(std::int32_t button) {
  // With enabled and play set but pause not, a play is queued and a pause is dropped, though its
  // caller still gets a normal reply.
  bool offered = enabled && ((button == kButtonPlay && play) || (button == kButtonPause && pause) ||
                             (button == kButtonStop && stop));
  if (offered) presses_.push_back(button);
}

// Must be called with the mutex held and after the new value is stored: sd-bus calls the getters
// from within this call to fill the signal with current values.
HResult Player::emit(std::vector<const char*> properties) {
  // The names go to sd-bus as an array that ends with a null pointer.
  properties.push_back(nullptr);
  int result = sd_bus_emit_properties_changed_strv(bus_, kObjectPath, kPlayerInterface,
                                                   const_cast<char**>(properties.data()));
  wake();  // the dispatch thread writes out whatever could not be sent at once
  return from_sd(result);
}

void Player::wake() {
  std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

// ---- the controls handle ----

class MprisControls final : public MediaControls {
 public:
  explicit MprisControls(std::shared_ptr<Player> player) : player_(std::move(player)) {
    // The thread captures its own shared_ptr and not the handle, so the player outlives a handle
    // that is destroyed while the thread is still running.
    thread_ = std::thread([player = player_] { player->run(); });
  }

  ~MprisControls() override {
    // This has to come first, since join() would otherwise wait for a loop that was not told to
    // stop. It can take the mutex even inside a handler, because deliver_presses() has released
    // it.
    player_->leave();
    // Stopped from a button handler: the dispatch thread finishes by itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself. Once the handler returns, the loop ends and the thread's
      // shared_ptr releases the player.
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  HResult set_playback_status(std::int32_t status) override {
    if (status < 0 || status > 4) return kInvalidArgument;  // as the platform's enumeration check
    std::lock_guard lock(player_->mutex);
    // An unchanged status sends no signal.
    if (player_->status == status) return kOk;
    player_->status = status;
    return player_->emit({"PlaybackStatus"});
  }

  HResult set_enabled(bool value) override {
    // This flag enters into all five capabilities, so each is announced again. The field is passed
    // as a reference and is read only under the mutex in set_flag().
    return set_flag(player_->enabled, value, {"CanPlay", "CanPause", "CanGoNext", "CanGoPrevious", "CanControl"});
  }
  HResult set_play_enabled(bool value) override { return set_flag(player_->play, value, {"CanPlay"}); }
  HResult set_pause_enabled(bool value) override { return set_flag(player_->pause, value, {"CanPause"}); }
  // No property shows the stop button, so there is nothing to announce; the flag only decides
  // whether press() accepts a stop.
  HResult set_stop_enabled(bool value) override { return set_flag(player_->stop, value, {}); }
  HResult set_next_enabled(bool value) override { return set_flag(player_->next, value, {"CanGoNext"}); }
  HResult set_previous_enabled(bool value) override {
    return set_flag(player_->previous, value, {"CanGoPrevious"});
  }

  HResult clear_display() override {
    std::lock_guard lock(player_->mutex);
    player_->staged = Display{};
    return kOk;
  }
  HResult set_display_type(std::int32_t type) override {
    std::lock_guard lock(player_->mutex);
    player_->staged.type = type;
    return kOk;
  }
  HResult set_title(std::u16string_view text) override { return stage(player_->staged.title, text); }
  HResult set_artist(std::u16string_view text) override { return stage(player_->staged.artist, text); }
  HResult set_album(std::u16string_view text) override { return stage(player_->staged.album, text); }

  HResult set_thumbnail_from_uri(std::u16string_view uri) override {
    std::string url;
    // Converted before the mutex is taken. On failure the picture staged earlier remains.
    HResult result = art_url_from_web_address(to_utf8(uri), url);
    if (failed(result)) return result;
    std::lock_guard lock(player_->mutex);
    player_->staged.art_url = std::move(url);
    return kOk;
  }
  HResult set_thumbnail_from_file(std::u16string_view path) override {
    std::string url;
    // The file lookup may block, so it runs without the mutex; otherwise it would hold up bus
    // requests.
    HResult result = art_url_from_file(to_utf8(path), url);
    if (failed(result)) return result;
    std::lock_guard lock(player_->mutex);
    player_->staged.art_url = std::move(url);
    return kOk;
  }

  HResult update_display() override {
    std::lock_guard lock(player_->mutex);
    // The staged data is copied and stays, so a later update repeats whatever was not cleared or
    // replaced.
    player_->shown = player_->staged;
    // Each music update gets a new track id, even if the texts are the same; other types leave the
    // counter alone.
    if (player_->shown.type == kDisplayTypeMusic) ++player_->track;
    return player_->emit({"Metadata"});
  }

  HResult add_button_pressed(ButtonHandler handler, EventToken& token) override {
    std::lock_guard lock(player_->mutex);
    token = player_->next_token++;
    player_->handlers[token] = handler;
    return kOk;
  }
  HResult remove_button_pressed(EventToken token) override {
    std::lock_guard lock(player_->mutex);
    // A token that is not registered is ignored, and the result is still success.
    player_->handlers.erase(token);
    return kOk;
  }

 private:
  HResult set_flag(bool& field, bool value, std::vector<const char*> properties) {
    std::lock_guard lock(player_->mutex);
    if (field == value) return kOk;
    field = value;
    return properties.empty() ? kOk : player_->emit(std::move(properties));
  }

  HResult stage(std::optional<std::string>& field, std::u16string_view text) {
    std::string utf8 = to_utf8(text);
    std::lock_guard lock(player_->mutex);
    field = std::move(utf8);
    return kOk;
  }

  // Shared with the dispatch thread, which may need it longer than this handle does.
  std::shared_ptr<Player> player_;
  std::thread thread_;
};

}  // namespace

HResult join_apartment() { return kOk; }

HResult open_controls(void*, std::unique_ptr<MediaControls>& out) {
  auto player = std::make_shared<Player>();
  // On failure the player is destroyed on return, which closes what open() had acquired, and `out`
  // is left untouched. No thread exists yet at that point.
  HResult result = player->open();
  if (failed(result)) return result;
  out = std::make_unique<MprisControls>(std::move(player));
  return kOk;
}

}  // namespace tavorin::media
