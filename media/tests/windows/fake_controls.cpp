// The stand-in for one window's SystemMediaTransportControls: the interop
// factory that finds them, the controls, their display updater with its music
// properties, and the arguments of a button press.
#include <windows.media.h>
#include <systemmediatransportcontrolsinterop.h>

#include <utility>

#include "fake_object.h"
#include "fake_runtime.h"
#include "winrt_storage.h"

namespace tavorin::media::fake_winrt {
namespace {

using namespace ABI::Windows::Media;
using ABI::Windows::Foundation::Collections::IVector;
using ABI::Windows::Storage::IStorageFile;
using ABI::Windows::Storage::Streams::IRandomAccessStreamReference;
using ButtonPressedHandler = ABI::Windows::Foundation::ITypedEventHandler<
    SystemMediaTransportControls*, SystemMediaTransportControlsButtonPressedEventArgs*>;

// Sets a text of the staged display, as logged under `call`.
HRESULT stage_text(const char* call, HSTRING value, std::optional<std::u16string>& field) {
  // The field is a reference into the shared state and is written under the lock. When record
  // returns a failure the field keeps its earlier text, so a failed call changes the log but not
  // the staged display.
  std::lock_guard hold(lock());
  HRESULT result = record(call, utf8(value));
  if (SUCCEEDED(result)) field = text(value);
  return result;
}

// Keeps no texts of its own: the setters write to the staged display in the shared state, which is
// how ClearAll and Update of the display updater cover them too. The getters return E_NOTIMPL, so
// code that reads a text back gets a failure.
class MusicProperties final : public FakeObject<IMusicDisplayProperties, IMusicDisplayProperties2> {
 public:
  HRESULT STDMETHODCALLTYPE get_Title(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Title(HSTRING value) override {
    return stage_text("put_Title", value, state().staged.title);
  }
  HRESULT STDMETHODCALLTYPE get_AlbumArtist(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AlbumArtist(HSTRING value) override {
    std::lock_guard hold(lock());
    return record("put_AlbumArtist", utf8(value));  // never wanted: the artist goes to Artist
  }
  HRESULT STDMETHODCALLTYPE get_Artist(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Artist(HSTRING value) override {
    return stage_text("put_Artist", value, state().staged.artist);
  }

  HRESULT STDMETHODCALLTYPE get_AlbumTitle(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AlbumTitle(HSTRING value) override {
    return stage_text("put_AlbumTitle", value, state().staged.album);
  }
  HRESULT STDMETHODCALLTYPE get_TrackNumber(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_TrackNumber(UINT32) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Genres(IVector<HSTRING>**) override { return E_NOTIMPL; }
};

// Models the two steps of a display change: setters alter the staged display, and Update copies it
// to the shown one. The object itself owns one reference to its music properties and one to the
// current picture.
class DisplayUpdater final : public FakeObject<ISystemMediaTransportControlsDisplayUpdater> {
 public:
  ~DisplayUpdater() override {
    music_->Release();
    if (thumbnail_ != nullptr) thumbnail_->Release();
  }

  HRESULT STDMETHODCALLTYPE get_Type(MediaPlaybackType*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Type(MediaPlaybackType type) override {
    std::lock_guard hold(lock());
    HRESULT result = record("put_Type", std::to_string(static_cast<int>(type)));
    // A failing record leaves the earlier type staged.
    if (SUCCEEDED(result)) state().staged.type = static_cast<int>(type);
    return result;
  }
  HRESULT STDMETHODCALLTYPE get_AppMediaId(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_AppMediaId(HSTRING) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Thumbnail(IRandomAccessStreamReference**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Thumbnail(IRandomAccessStreamReference* picture) override {
    // Read before the lock is taken. A null picture is accepted: it takes the earlier one away and
    // stages an empty source.
    const std::string source = picture != nullptr ? picture_source(picture) : "";
    IRandomAccessStreamReference* earlier = nullptr;
    HRESULT result = S_OK;
    {
      std::lock_guard hold(lock());
      result = record("put_Thumbnail", source);
      if (FAILED(result)) return result;
      // The new reference is taken before the old one is dropped, so setting the same picture
      // twice leaves its count as it was and cannot free it in between.
      if (picture != nullptr) picture->AddRef();
      earlier = std::exchange(thumbnail_, picture);
      state().staged.thumbnail = source;
    }
    // The last release may destroy the picture, so it waits until the lock is dropped.
    if (earlier != nullptr) earlier->Release();
    return result;
  }
  HRESULT STDMETHODCALLTYPE get_MusicProperties(IMusicDisplayProperties** out) override {
    return hand_out<IMusicDisplayProperties>(music_, out);
  }
  HRESULT STDMETHODCALLTYPE get_VideoProperties(IVideoDisplayProperties**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ImageProperties(IImageDisplayProperties**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CopyFromFileAsync(MediaPlaybackType, IStorageFile*,
                                              ABI::Windows::Foundation::IAsyncOperation<boolean>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ClearAll() override {
    IRandomAccessStreamReference* earlier = nullptr;
    HRESULT result = S_OK;
    {
      std::lock_guard hold(lock());
      result = record("ClearAll");
      if (FAILED(result)) return result;
      // Resets the staged display alone, type and texts included; what is shown stays until the
      // next Update.
      state().staged = Display{};
      earlier = std::exchange(thumbnail_, nullptr);
    }
    if (earlier != nullptr) earlier->Release();
    return result;
  }
  HRESULT STDMETHODCALLTYPE Update() override {
    std::lock_guard hold(lock());
    HRESULT result = record("Update");
    // The staged display is copied, not emptied. If title and artist were shown and only the title
    // is set again, the next Update shows the new title with the old artist.
    if (SUCCEEDED(result)) state().shown = state().staged;
    return result;
  }

 private:
  MusicProperties* music_ = new MusicProperties;
  IRandomAccessStreamReference* thumbnail_ = nullptr;
};

class ButtonPressedArgs final : public FakeObject<ISystemMediaTransportControlsButtonPressedEventArgs> {
 public:
  ButtonPressedArgs(std::int32_t button, HRESULT read) : button_(button), read_(read) {}
  HRESULT STDMETHODCALLTYPE get_Button(SystemMediaTransportControlsButton* out) override {
    // A failing read hands the handler this error and leaves its output untouched, so a test can
    // see how the handler copes with a press whose button it cannot learn.
    if (FAILED(read_)) return read_;
    *out = static_cast<SystemMediaTransportControlsButton>(button_);
    return S_OK;
  }

 private:
  std::int32_t button_;
  HRESULT read_;
};

// One window's controls. Flags, status and the handler count go to the shared state, where tests
// can read them, while the handlers themselves live here. Calls take the lock for their
// bookkeeping and run or release handlers without it.
class Controls final : public FakeObject<ISystemMediaTransportControls> {
 public:
  ~Controls() override {
    updater_->Release();
    // Handlers still registered are released directly, not through let_go, so the noted count of a
    // removed handler is left alone here.
    for (auto& [token, handler] : handlers_) handler->Release();
  }

  HRESULT STDMETHODCALLTYPE get_PlaybackStatus(MediaPlaybackStatus*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_PlaybackStatus(MediaPlaybackStatus status) override {
    std::lock_guard hold(lock());
    const int value = static_cast<int>(status);
    // Logged before the range check, so a refused value appears in the log too: 5 is recorded,
    // then gives E_INVALIDARG and leaves the earlier status.
    HRESULT result = record("put_PlaybackStatus", std::to_string(value));
    // The platform checks the enumeration's range.
    if (SUCCEEDED(result) && (value < 0 || value > 4)) result = E_INVALIDARG;
    if (SUCCEEDED(result)) state().status = value;
    return result;
  }
  HRESULT STDMETHODCALLTYPE get_DisplayUpdater(ISystemMediaTransportControlsDisplayUpdater** out) override {
    return hand_out<ISystemMediaTransportControlsDisplayUpdater>(updater_, out);
  }
  HRESULT STDMETHODCALLTYPE get_SoundLevel(SoundLevel*) override { return E_NOTIMPL; }

  HRESULT STDMETHODCALLTYPE get_IsEnabled(boolean*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsEnabled(boolean value) override {
    return flag("put_IsEnabled", value, &State::enabled);
  }
  HRESULT STDMETHODCALLTYPE get_IsPlayEnabled(boolean*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsPlayEnabled(boolean value) override {
    return flag("put_IsPlayEnabled", value, &State::play);
  }
  HRESULT STDMETHODCALLTYPE get_IsStopEnabled(boolean*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsStopEnabled(boolean value) override {
    return flag("put_IsStopEnabled", value, &State::stop);
  }
  HRESULT STDMETHODCALLTYPE get_IsPauseEnabled(boolean*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsPauseEnabled(boolean value) override {
    return flag("put_IsPauseEnabled", value, &State::pause);
  }
  HRESULT STDMETHODCALLTYPE get_IsRecordEnabled(boolean*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsRecordEnabled(boolean value) override {
    // Without a field the call is logged and can be made to fail, but no state shows it.
    return flag("put_IsRecordEnabled", value, nullptr);
  }
  HRESULT STDMETHODCALLTYPE get_IsFastForwardEnabled(boolean*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsFastForwardEnabled(boolean value) override {
    return flag("put_IsFastForwardEnabled", value, nullptr);
  }
  HRESULT STDMETHODCALLTYPE get_IsRewindEnabled(boolean*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsRewindEnabled(boolean value) override {
    return flag("put_IsRewindEnabled", value, nullptr);
  }
  HRESULT STDMETHODCALLTYPE get_IsPreviousEnabled(boolean*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsPreviousEnabled(boolean value) override {
    return flag("put_IsPreviousEnabled", value, &State::previous);
  }
  HRESULT STDMETHODCALLTYPE get_IsNextEnabled(boolean*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsNextEnabled(boolean value) override {
    return flag("put_IsNextEnabled", value, &State::next);
  }
  HRESULT STDMETHODCALLTYPE get_IsChannelUpEnabled(boolean*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsChannelUpEnabled(boolean value) override {
    return flag("put_IsChannelUpEnabled", value, nullptr);
  }
  HRESULT STDMETHODCALLTYPE get_IsChannelDownEnabled(boolean*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_IsChannelDownEnabled(boolean value) override {
    return flag("put_IsChannelDownEnabled", value, nullptr);
  }

  HRESULT STDMETHODCALLTYPE add_ButtonPressed(ButtonPressedHandler* handler, EventRegistrationToken* token) override {
    // Checked ahead of the log, so a call with a null argument leaves no entry.
    if (handler == nullptr || token == nullptr) return E_POINTER;
    std::lock_guard hold(lock());
    HRESULT result = record("add_ButtonPressed");
    if (FAILED(result)) return result;
    // This reference belongs to the map entry and is given up by remove_ButtonPressed or the
    // destructor.
    handler->AddRef();
    token->value = next_token_++;
    handlers_[token->value] = handler;
    state().handlers = static_cast<int>(handlers_.size());
    return result;
  }
  HRESULT STDMETHODCALLTYPE remove_ButtonPressed(EventRegistrationToken token) override {
    ButtonPressedHandler* removed = nullptr;
    HRESULT result = S_OK;
    {
      std::lock_guard hold(lock());
      result = record("remove_ButtonPressed", std::to_string(token.value));
      if (FAILED(result)) return result;
      auto found = handlers_.find(token.value);
      // An unknown token, such as one removed twice, is logged but counts as success and changes
      // nothing.
      if (found == handlers_.end()) return S_OK;
      removed = found->second;
      handlers_.erase(found);
      state().handlers = static_cast<int>(handlers_.size());
    }
    // Done after the block above because let_go takes the lock itself and the release may run the
    // handler's destructor.
    let_go(removed);
    return result;
  }
  HRESULT STDMETHODCALLTYPE add_PropertyChanged(
      ABI::Windows::Foundation::ITypedEventHandler<SystemMediaTransportControls*,
                                                   SystemMediaTransportControlsPropertyChangedEventArgs*>*,
      EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_PropertyChanged(EventRegistrationToken) override { return E_NOTIMPL; }

  // One press, as the platform raises it: every handler registered now is
  // called without the lock, so handlers may call back in and unregister.
  std::vector<HRESULT> raise(std::int32_t button, HRESULT read) {
    // A copy of the registrations with a reference to each handler. One that is unregistered
    // during the round is still alive and still called; one added during it waits for the next
    // press.
    std::vector<std::pair<INT64, ButtonPressedHandler*>> current;
    {
      std::lock_guard hold(lock());
      for (auto [token, handler] : handlers_) {
        handler->AddRef();
        current.emplace_back(token, handler);
      }
    }
    std::vector<HRESULT> results;
    for (auto [token, handler] : current) {
      auto* args = new ButtonPressedArgs(button, read);
      // Each handler gets arguments of its own, and its result is kept in order of registration,
      // since the map is sorted by growing tokens.
      results.push_back(handler->Invoke(this, args));
      args->Release();
      bool still_registered = false;
      {
        std::lock_guard hold(lock());
        // Asked again after the call, because the handler may have unregistered itself in it.
        still_registered = handlers_.contains(token);
      }
      if (still_registered) {
        handler->Release();
      } else {
        // This may be the runtime's last reference, so the count is noted anew. If a handler
        // unregisters inside its own call, the removal still counts the copy's reference, and this
        // release corrects the number by one.
        let_go(handler);
      }
    }
    return results;
  }

 private:
  // Shared by the button setters: logs the value as "1" or "0", then stores it through the member
  // pointer if there is one and the log entry succeeded.
  HRESULT flag(const char* call, boolean value, bool State::*field) {
    std::lock_guard hold(lock());
    HRESULT result = record(call, value ? "1" : "0");
    if (SUCCEEDED(result) && field != nullptr) state().*field = value != 0;
    return result;
  }

  // Drops the runtime's reference to a handler that is no longer registered,
  // noting what the backend still holds.
  static void let_go(ButtonPressedHandler* handler) {
    // Release returns the references that remain, so 0 means that nobody holds the handler any
    // more. The lock is taken only afterwards, as the release may run the handler's destructor.
    const ULONG left = handler->Release();
    std::lock_guard hold(lock());
    state().button_handler_left = left;
  }

  DisplayUpdater* updater_ = new DisplayUpdater;
  // Holds one reference for each entry; guarded by lock().
  std::map<INT64, ButtonPressedHandler*> handlers_;
  // Starts at 1 and only grows, so 0 is no valid token and a removed token does not come back for
  // a later handler.
  INT64 next_token_ = 1;
};

// Hands out the same controls whatever window is asked for; the handle is merely noted in the
// state.
class ControlsInteropFactory final : public FakeObject<ISystemMediaTransportControlsInterop> {
 public:
  explicit ControlsInteropFactory(bool agile) : FakeObject(agile) {}
  HRESULT STDMETHODCALLTYPE GetForWindow(HWND window, REFIID iid, void** out) override {
    {
      std::lock_guard hold(lock());
      // Stored before the log entry, so the window is known even when the call is made to fail.
      state().window = window;
      HRESULT result = record("GetForWindow");
      if (FAILED(result)) return result;
    }
    // Comes with a reference of its own. The query adds the caller's, so this one is released
    // whether or not the interface was found.
    IInspectable* controls = window_controls();
    HRESULT result = controls->QueryInterface(iid, out);
    controls->Release();
    return result;
  }
};

// Keeps one reference from the first use until forget_window.
Controls* the_window = nullptr;  // guarded by lock()

}  // namespace

// Makes the controls on first use and returns the same object afterwards, so the backend and the
// tests meet at one set. The caller must release the reference it gets.
IInspectable* window_controls() {
  std::lock_guard hold(lock());
  if (the_window == nullptr) the_window = new Controls;
  the_window->AddRef();
  return static_cast<ISystemMediaTransportControls*>(the_window);
}

void forget_window() {
  Controls* window = nullptr;
  {
    std::lock_guard hold(lock());
    // Taken out under the lock but released outside it, since destroying the controls releases
    // their handlers. If someone else still holds the controls they live on, yet the next request
    // makes new ones.
    window = std::exchange(the_window, nullptr);
  }
  if (window != nullptr) window->Release();
  std::lock_guard hold(lock());
  State& now = state();
  // Outside the accepted range of 0 to 4, so a status that was not set differs from one set to 0.
  now.status = -1;
  now.enabled = now.play = now.pause = now.stop = now.next = now.previous = false;
  now.staged = now.shown = Display{};
  now.handlers = 0;
}

// Returns one result for each handler called, and an empty list when no controls exist or no
// handler is registered. The enabled flags are not consulted, so a press arrives even for a button
// that is switched off.
std::vector<HRESULT> press(std::int32_t button, HRESULT read) {
  Controls* window = nullptr;
  {
    std::lock_guard hold(lock());
    if (the_window == nullptr) return {};
    window = the_window;
    // Keeps the controls alive through the round, even if a handler causes forget_window to drop
    // the other reference.
    window->AddRef();
  }
  std::vector<HRESULT> results = window->raise(button, read);
  window->Release();
  return results;
}

// The caller owns the new factory's first reference.
IInspectable* new_controls_interop_factory(bool agile) {
  return static_cast<ISystemMediaTransportControlsInterop*>(new ControlsInteropFactory(agile));
}

}  // namespace tavorin::media::fake_winrt
