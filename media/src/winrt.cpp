// Windows media controls: the window's SystemMediaTransportControls, used
// through the Windows Runtime's ABI interfaces.
//
// Activation factories are cached per runtime class when they are agile and
// fetched again on every use when they are not. Event handlers are agile
// objects (they aggregate the free-threaded marshaler), because the platform
// raises button presses and completions on threads of its own.
#include <windows.h>
#include <objbase.h>
#include <winstring.h>

#include <windows.foundation.h>
#include <windows.media.h>
#include <windows.storage.h>
#include <windows.storage.streams.h>

#include <systemmediatransportcontrolsinterop.h>

#include "winrt_activation.h"
#include "winrt_storage.h"

#include <atomic>
#include <new>
#include <utility>

#include "controls.h"

namespace tavorin::media {
namespace {

using namespace ABI::Windows::Foundation;
using namespace ABI::Windows::Media;
using namespace ABI::Windows::Storage;
using namespace ABI::Windows::Storage::Streams;

using ButtonPressedHandler =
    ITypedEventHandler<SystemMediaTransportControls*, SystemMediaTransportControlsButtonPressedEventArgs*>;
using FileLookupHandler = IAsyncOperationCompletedHandler<StorageFile*>;
using FileLookup = IAsyncOperation<StorageFile*>;

// An owned COM reference.
template <typename T>
class Ref {
 public:
  Ref() = default;
  ~Ref() { reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  // Releases the held reference before exposing the slot, so an output parameter can overwrite it
  // without a leak. The slot is null until the callee fills it.
  T** put() {
    reset();
    return &pointer_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  // Takes over `other`'s reference.
  void take(Ref& other) {
    reset();
    pointer_ = std::exchange(other.pointer_, nullptr);
  }
  void reset() {
    // The member is nulled before Release runs, so code reached from that Release cannot find the
    // old pointer here.
    if (pointer_ != nullptr) std::exchange(pointer_, nullptr)->Release();
  }

 private:
  T* pointer_ = nullptr;
};

// A string handed to the Windows Runtime; the empty string is the null HSTRING.
class HString {
 public:
  HString() = default;
  ~HString() {
    if (handle_ != nullptr) WindowsDeleteString(handle_);
  }
  HString(const HString&) = delete;
  HString& operator=(const HString&) = delete;

  // Call this once on a fresh object: handle_ is overwritten without deleting an earlier string.
  // The length is passed explicitly, so `text` needs no terminating NUL, and the runtime makes its
  // own copy. The cast works because wchar_t is 16 bits wide on Windows.
  HRESULT assign(std::u16string_view text) {
    return WindowsCreateString(reinterpret_cast<const wchar_t*>(text.data()), static_cast<UINT32>(text.size()),
                               &handle_);
  }
  HSTRING get() const { return handle_; }

 private:
  HSTRING handle_ = nullptr;
};

// One runtime class's activation factory.
class Factory {
 public:
  // Stores only the pointer, so the name must outlive the factory. The runtime is not called until
  // the first get().
  explicit Factory(const wchar_t* class_name) : class_name_(class_name) {}

  template <typename Interface>
  HRESULT get(Ref<Interface>& out) {
    // The acquire load pairs with the exchange in keep_if_agile(), so a thread that sees the
    // pointer also sees the factory behind it. A kept factory is stored as IUnknown and must be
    // queried for the interface wanted this time.
    if (IUnknown* kept = kept_.load(std::memory_order_acquire)) {
      return kept->QueryInterface(__uuidof(Interface), out.put_void());
    }
    HString name;
    HRESULT result = name.assign(reinterpret_cast<const char16_t*>(class_name_));
    if (SUCCEEDED(result)) result = activation_factory(name.get(), __uuidof(Interface), out.put_void());
    if (FAILED(result)) return result;
    // Keeping the factory is optional: whether or not it works, `out` already holds its own
    // reference and the call succeeds.
    keep_if_agile(out.get());
    return S_OK;
  }

 private:
  // Kept for the life of the process, never released: the library may be
  // unloaded after the Windows Runtime is gone.
  void keep_if_agile(IUnknown* factory) {
    Ref<IAgileObject> agile;
    // A factory that is not agile may not be used from arbitrary threads, so it goes to this
    // caller only and kept_ stays null.
    if (FAILED(factory->QueryInterface(__uuidof(IAgileObject), agile.put_void()))) return;
    IUnknown* identity = nullptr;
    // The reference this query adds is the one kept_ will own, separate from the caller's.
    if (FAILED(factory->QueryInterface(__uuidof(IUnknown), reinterpret_cast<void**>(&identity)))) return;
    IUnknown* expected = nullptr;
    // Two threads can both find kept_ empty and fetch a factory. The first exchange wins and hands
    // its reference to kept_; the loser releases its own and leaves the stored pointer alone.
    if (!kept_.compare_exchange_strong(expected, identity, std::memory_order_acq_rel)) identity->Release();
  }

  const wchar_t* class_name_;
  // Changes at most once, from null to a factory, which is why get() can read it without a lock.
  std::atomic<IUnknown*> kept_{nullptr};
};

Factory controls_factory(RuntimeClass_Windows_Media_SystemMediaTransportControls);
Factory uri_factory(RuntimeClass_Windows_Foundation_Uri);
Factory stream_reference_factory(RuntimeClass_Windows_Storage_Streams_RandomAccessStreamReference);
Factory storage_file_factory(RuntimeClass_Windows_Storage_StorageFile);

// A reference-counted COM object implementing `Interface` that may be called
// on any thread. Created with one reference, which the creator owns.
template <typename Interface>
class AgileObject : public Interface {
 public:
  // Must succeed before the object is given to the platform. It passes this object as the
  // marshaler's outer object, so marshaler_ holds the inner IUnknown. It is separate from the
  // constructor so that failure can be returned as an HRESULT; the creator still has to release
  // the object then.
  HRESULT init() { return CoCreateFreeThreadedMarshaler(static_cast<Interface*>(this), marshaler_.put()); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // All three ids yield the same pointer, which keeps the object's COM identity stable.
    // Answering to IAgileObject tells COM that it may be called directly from any apartment.
    if (iid == __uuidof(IUnknown) || iid == __uuidof(Interface) || iid == __uuidof(IAgileObject)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    // IMarshal comes from the aggregated marshaler, whose interface counts its references on this
    // outer object. Before a successful init() the request falls through to E_NOINTERFACE.
    if (iid == __uuidof(IMarshal) && marshaler_.get() != nullptr) return marshaler_->QueryInterface(iid, out);
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied to a local because the members are gone once the object deletes itself.
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // Protected, so outside code cannot delete the object directly and has to go through Release().
  virtual ~AgileObject() = default;

 private:
  std::atomic<ULONG> references_{1};
  Ref<IUnknown> marshaler_;
};

// Adapts the platform's event arguments to the bridge's interface. It borrows the pointer without
// adding a reference, so it is valid only during the Invoke() call that made it.
class PressArgs final : public ButtonEventArgs {
 public:
  explicit PressArgs(ISystemMediaTransportControlsButtonPressedEventArgs* args) : args_(args) {}
  HResult button(std::int32_t& out) override {
    SystemMediaTransportControlsButton button{};
    HRESULT result = args_->get_Button(&button);
    // Written even when get_Button fails, and may then be just the initial 0, so the result must
    // be checked before the button is used.
    out = static_cast<std::int32_t>(button);
    return result;
  }

 private:
  ISystemMediaTransportControlsButtonPressedEventArgs* args_;
};

class ButtonPressed final : public AgileObject<ButtonPressedHandler> {
 public:
  explicit ButtonPressed(ButtonHandler handler) : handler_(handler) {}
  // Wraps the arguments on the stack and calls the handler synchronously on the thread raising the
  // event. The handler must not keep a reference to `press`; its result goes back to the platform
  // as the event's result.
  HRESULT STDMETHODCALLTYPE Invoke(ISystemMediaTransportControls*,
                                   ISystemMediaTransportControlsButtonPressedEventArgs* args) override {
    if (args == nullptr) return E_POINTER;
    PressArgs press(args);
    return handler_(press);
  }

 private:
  ButtonHandler handler_;
};

// Signals an event when a file lookup finishes, however it finishes.
class LookupDone final : public AgileObject<FileLookupHandler> {
 public:
  // Borrows the event handle; wait_for_file() creates and closes it.
  explicit LookupDone(HANDLE done) : done_(done) {}
  // Ignores the status it is given, because wait_for_file() reads the outcome from the lookup
  // itself after waking.
  HRESULT STDMETHODCALLTYPE Invoke(FileLookup*, AsyncStatus) override {
    SetEvent(done_);
    return S_OK;
  }

 private:
  HANDLE done_;
};

// Call right after the failing function, since a later Windows call may replace the thread's last
// error.
HRESULT last_error() { return HRESULT_FROM_WIN32(GetLastError()); }

// Waits on this thread for `lookup` and takes its file.
HRESULT wait_for_file(FileLookup* lookup, Ref<IStorageFile>& file) {
  // A manual-reset event that starts unset and stays set once signalled, so a lookup that finishes
  // before the wait begins still ends it.
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (done == nullptr) return last_error();
  // Stands as the result if the handler cannot be allocated.
  HRESULT result = E_OUTOFMEMORY;
  if (auto* handler = new (std::nothrow) LookupDone(done)) {
    result = handler->init();
    if (SUCCEEDED(result)) result = lookup->put_Completed(handler);
    // Drops the creator's reference on success and failure alike. After a successful put_Completed
    // the operation holds its own, so the handler survives until it is called.
    handler->Release();
  }
  // There is no timeout: the calling thread is blocked until the lookup ends. The error is
  // captured before CloseHandle, which could replace it.
  if (SUCCEEDED(result) && WaitForSingleObject(done, INFINITE) != WAIT_OBJECT_0) result = last_error();
  CloseHandle(done);
  if (FAILED(result)) return result;

  Ref<IAsyncInfo> info;
  result = lookup->QueryInterface(__uuidof(IAsyncInfo), info.put_void());
  AsyncStatus status{};
  if (SUCCEEDED(result)) result = info->get_Status(&status);
  if (FAILED(result)) return result;
  // The event says only that the lookup ended; a file can be taken only if it ended as Completed.
  if (status == AsyncStatus::Completed) return lookup->GetResults(file.put());
  HRESULT error = E_FAIL;
  // A cancelled or failed lookup must not look like success. If the error code cannot be read, or
  // is itself a success code such as S_OK, E_FAIL is returned instead.
  if (FAILED(info->get_ErrorCode(&error)) || SUCCEEDED(error)) error = E_FAIL;
  return error;
}

class WinrtControls final : public MediaControls {
 public:
  // Moves the reference out of the caller's Ref, which is left empty.
  explicit WinrtControls(Ref<ISystemMediaTransportControls>& controls) { controls_.take(controls); }

  HResult set_playback_status(std::int32_t status) override {
    // No range check here: an unknown number reaches the platform, and its verdict is returned.
    return controls_->put_PlaybackStatus(static_cast<MediaPlaybackStatus>(status));
  }
  HResult set_enabled(bool value) override { return controls_->put_IsEnabled(value); }
  HResult set_play_enabled(bool value) override { return controls_->put_IsPlayEnabled(value); }
  HResult set_pause_enabled(bool value) override { return controls_->put_IsPauseEnabled(value); }
  HResult set_stop_enabled(bool value) override { return controls_->put_IsStopEnabled(value); }
  HResult set_next_enabled(bool value) override { return controls_->put_IsNextEnabled(value); }
  HResult set_previous_enabled(bool value) override { return controls_->put_IsPreviousEnabled(value); }

  // Like the other display setters, this edits the updater's pending state; the change is shown
  // once update_display() runs.
  HResult clear_display() override {
    Ref<ISystemMediaTransportControlsDisplayUpdater> updater;
    HRESULT result = controls_->get_DisplayUpdater(updater.put());
    return SUCCEEDED(result) ? updater->ClearAll() : result;
  }
  HResult set_display_type(std::int32_t type) override {
    Ref<ISystemMediaTransportControlsDisplayUpdater> updater;
    HRESULT result = controls_->get_DisplayUpdater(updater.put());
    return SUCCEEDED(result) ? updater->put_Type(static_cast<MediaPlaybackType>(type)) : result;
  }
  HResult set_title(std::u16string_view text) override {
    return with_music([&](IMusicDisplayProperties* music, HSTRING value) { return music->put_Title(value); },
                      text);
  }
  HResult set_artist(std::u16string_view text) override {
    return with_music([&](IMusicDisplayProperties* music, HSTRING value) { return music->put_Artist(value); },
                      text);
  }
  HResult set_album(std::u16string_view text) override {
    return with_music(
        [&](IMusicDisplayProperties* music, HSTRING value) {
          // The album title belongs to the second version of the music interface, so it takes one
          // more query. If that query fails, its error is the result and no title is set.
          Ref<IMusicDisplayProperties2> second;
          HRESULT result = music->QueryInterface(__uuidof(IMusicDisplayProperties2), second.put_void());
          return SUCCEEDED(result) ? second->put_AlbumTitle(value) : result;
        },
        text);
  }

  // Builds text, then Uri, then stream reference, then hands the last to set_thumbnail(). Each
  // step runs only if the one before succeeded, so the first failure is what the caller gets, and
  // the display's thumbnail is untouched until the final step.
  HResult set_thumbnail_from_uri(std::u16string_view address) override {
    Ref<IUriRuntimeClassFactory> uris;
    Ref<IRandomAccessStreamReferenceStatics> references;
    Ref<IUriRuntimeClass> uri;
    Ref<IRandomAccessStreamReference> reference;
    HString text;
    HRESULT result = text.assign(address);
    if (SUCCEEDED(result)) result = uri_factory.get(uris);
    if (SUCCEEDED(result)) result = uris->CreateUri(text.get(), uri.put());
    if (SUCCEEDED(result)) result = stream_reference_factory.get(references);
    if (SUCCEEDED(result)) result = references->CreateFromUri(uri.get(), reference.put());
    return SUCCEEDED(result) ? set_thumbnail(reference.get()) : result;
  }

  // Same chain as for an address, but the file has to be looked up first, and that blocks the
  // calling thread until the lookup finishes. A missing file comes back as a failed result with
  // the earlier thumbnail setting unchanged.
  HResult set_thumbnail_from_file(std::u16string_view path) override {
    Ref<IStorageFileStatics> files;
    Ref<FileLookup> lookup;
    Ref<IStorageFile> file;
    Ref<IRandomAccessStreamReferenceStatics> references;
    Ref<IRandomAccessStreamReference> reference;
    HString text;
    HRESULT result = text.assign(path);
    if (SUCCEEDED(result)) result = storage_file_factory.get(files);
    if (SUCCEEDED(result)) result = files->GetFileFromPathAsync(text.get(), lookup.put());
    if (SUCCEEDED(result)) result = wait_for_file(lookup.get(), file);
    if (SUCCEEDED(result)) result = stream_reference_factory.get(references);
    if (SUCCEEDED(result)) result = references->CreateFromFile(file.get(), reference.put());
    return SUCCEEDED(result) ? set_thumbnail(reference.get()) : result;
  }

  HResult update_display() override {
    Ref<ISystemMediaTransportControlsDisplayUpdater> updater;
    HRESULT result = controls_->get_DisplayUpdater(updater.put());
    return SUCCEEDED(result) ? updater->Update() : result;
  }

  HResult add_button_pressed(ButtonHandler handler, EventToken& token) override {
    auto* pressed = new (std::nothrow) ButtonPressed(handler);
    if (pressed == nullptr) return E_OUTOFMEMORY;
    EventRegistrationToken registration{};
    // The marshaler must exist before registration, as presses may arrive on another thread as
    // soon as add_ButtonPressed succeeds.
    HRESULT result = pressed->init();
    if (SUCCEEDED(result)) result = controls_->add_ButtonPressed(pressed, &registration);
    // On success the platform's reference keeps the handler alive until it is unregistered; on
    // failure this is the last reference and deletes it.
    pressed->Release();
    // `token` is left as it was on failure, so a caller cannot mistake it for a live registration.
    if (SUCCEEDED(result)) token = registration.value;
    return result;
  }
  HResult remove_button_pressed(EventToken token) override {
    EventRegistrationToken registration{};
    // Rebuilds the platform's token from the plain value add_button_pressed() gave out.
    registration.value = token;
    return controls_->remove_ButtonPressed(registration);
  }

 private:
  // Shared path of the title, artist and album setters. The string is created first, so a failure
  // there happens before the controls are touched. `music` and `value` are released on return, so
  // a setter must not keep either one.
  template <typename Setter>
  HResult with_music(Setter setter, std::u16string_view text) {
    Ref<ISystemMediaTransportControlsDisplayUpdater> updater;
    Ref<IMusicDisplayProperties> music;
    HString value;
    HRESULT result = value.assign(text);
    if (SUCCEEDED(result)) result = controls_->get_DisplayUpdater(updater.put());
    if (SUCCEEDED(result)) result = updater->get_MusicProperties(music.put());
    return SUCCEEDED(result) ? setter(music.get(), value.get()) : result;
  }

  HResult set_thumbnail(IRandomAccessStreamReference* reference) {
    Ref<ISystemMediaTransportControlsDisplayUpdater> updater;
    HRESULT result = controls_->get_DisplayUpdater(updater.put());
    return SUCCEEDED(result) ? updater->put_Thumbnail(reference) : result;
  }

  // The one reference held between calls; updaters are fetched again for each operation and
  // released after it.
  Ref<ISystemMediaTransportControls> controls_;
};

}  // namespace

// The raw result is for the caller to judge: S_FALSE, when the thread is already in the
// multithreaded apartment, counts as success, while a thread in a single-threaded one gets
// RPC_E_CHANGED_MODE.
HResult join_apartment() { return CoInitializeEx(nullptr, COINIT_MULTITHREADED); }

// Gets the controls belonging to `window`, which must be an HWND. `out` is assigned only after
// both calls succeed, so a failure leaves what it held in place.
HResult open_controls(void* window, std::unique_ptr<MediaControls>& out) {
  Ref<ISystemMediaTransportControlsInterop> interop;
  Ref<ISystemMediaTransportControls> controls;
  // The interop interface is served by the class's activation factory, so no instance is needed to
  // ask for it.
  HRESULT result = controls_factory.get(interop);
  if (SUCCEEDED(result)) {
    result = interop->GetForWindow(static_cast<HWND>(window), __uuidof(ISystemMediaTransportControls),
                                   controls.put_void());
  }
  if (FAILED(result)) return result;
  out = std::make_unique<WinrtControls>(controls);
  return S_OK;
}

}  // namespace tavorin::media
