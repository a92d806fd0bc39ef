// The stand-in for what a song's picture goes through: Uri, the stream
// reference statics and the references they make, and StorageFile's path
// look-up with its asynchronous operation and the files it finds.
#include <windows.foundation.h>
#include <windows.storage.h>
#include <windows.storage.streams.h>

#include <utility>

#include "fake_object.h"
#include "fake_runtime.h"
#include "utf16.h"
#include "winrt_storage.h"

namespace tavorin::media::fake_winrt {
namespace {

using namespace ABI::Windows::Foundation;
using namespace ABI::Windows::Storage;
using namespace ABI::Windows::Storage::Streams;
using FileLookupHandler = IAsyncOperationCompletedHandler<StorageFile*>;
using FileLookup = IAsyncOperation<StorageFile*>;

constexpr HRESULT kIllegalMethodCall = static_cast<HRESULT>(0x8000000E);          // E_ILLEGAL_METHOD_CALL
constexpr HRESULT kIllegalDelegateAssignment = static_cast<HRESULT>(0x80000018);  // E_ILLEGAL_DELEGATE_ASSIGNMENT

// The casts hold because wchar_t is 16 bits on Windows, so the UTF-16 units pass through
// unchanged. The length is given explicitly, so a null inside the text does not cut it short. The
// caller owns the new HSTRING.
HRESULT new_string(const std::u16string& text, HSTRING* out) {
  return WindowsCreateString(reinterpret_cast<const wchar_t*>(text.data()), static_cast<UINT32>(text.size()), out);
}

// Keeps the text exactly as CreateUri got it, with no parsing or normalising, so AbsoluteUri and
// RawUri give the same string. StreamReferenceStatics reads it back through text().
class Uri final : public FakeObject<IUriRuntimeClass> {
 public:
  explicit Uri(std::u16string text) : text_(std::move(text)) {}
  const std::u16string& text() const { return text_; }

  HRESULT STDMETHODCALLTYPE get_AbsoluteUri(HSTRING* out) override { return new_string(text_, out); }
  HRESULT STDMETHODCALLTYPE get_DisplayUri(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Domain(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Extension(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Fragment(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Host(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Password(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Path(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Query(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_QueryParsed(IWwwFormUrlDecoderRuntimeClass**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_RawUri(HSTRING* out) override { return new_string(text_, out); }
  HRESULT STDMETHODCALLTYPE get_SchemeName(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_UserName(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Port(INT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Suspicious(boolean*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Equals(IUriRuntimeClass*, boolean*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CombineUri(HSTRING, IUriRuntimeClass**) override { return E_NOTIMPL; }

 private:
  std::u16string text_;
};

class UriFactory final : public FakeObject<IUriRuntimeClassFactory> {
 public:
  explicit UriFactory(bool agile) : FakeObject(agile) {}
  // The parameter hides the function text(), which is why the body reaches that one through its
  // namespace. An injected failure returns before any object is made, leaving `out` unwritten.
  HRESULT STDMETHODCALLTYPE CreateUri(HSTRING text, IUriRuntimeClass** out) override {
    {
      std::lock_guard hold(lock());
      HRESULT result = record("CreateUri", utf8(text));
      if (FAILED(result)) return result;
    }
    *out = new Uri(fake_winrt::text(text));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWithRelativeUri(HSTRING, HSTRING, IUriRuntimeClass**) override { return E_NOTIMPL; }
};

// Carries the path from Lookup::GetResults to CreateFromFile; nothing here opens a file on disk.
class StorageFile final : public FakeObject<IStorageFile> {
 public:
  explicit StorageFile(std::u16string path) : path_(std::move(path)) {}
  const std::u16string& path() const { return path_; }

  HRESULT STDMETHODCALLTYPE get_FileType(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ContentType(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenAsync(FileAccessMode, IAsyncOperation<IRandomAccessStream*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE OpenTransactedWriteAsync(IAsyncOperation<StorageStreamTransaction*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CopyOverloadDefaultNameAndOptions(IStorageFolder*, FileLookup**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CopyOverloadDefaultOptions(IStorageFolder*, HSTRING, FileLookup**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CopyOverload(IStorageFolder*, HSTRING, NameCollisionOption, FileLookup**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CopyAndReplaceAsync(IStorageFile*, IAsyncAction**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MoveOverloadDefaultNameAndOptions(IStorageFolder*, IAsyncAction**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE MoveOverloadDefaultOptions(IStorageFolder*, HSTRING, IAsyncAction**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE MoveOverload(IStorageFolder*, HSTRING, NameCollisionOption, IAsyncAction**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE MoveAndReplaceAsync(IStorageFile*, IAsyncAction**) override { return E_NOTIMPL; }

 private:
  std::u16string path_;
};

class StreamReference final : public FakeObject<IRandomAccessStreamReference> {
 public:
  explicit StreamReference(std::string source) : source_(std::move(source)) {}
  const std::string& source() const { return source_; }
  HRESULT STDMETHODCALLTYPE OpenReadAsync(void**) override { return E_NOTIMPL; }

 private:
  std::string source_;
};

class StreamReferenceStatics final : public FakeObject<IRandomAccessStreamReferenceStatics> {
 public:
  explicit StreamReferenceStatics(bool agile) : FakeObject(agile) {}
  HRESULT STDMETHODCALLTYPE CreateFromFile(IStorageFile* file, IRandomAccessStreamReference** out) override {
    // The cast gives null for a null pointer or for an object of another class, which is then
    // logged as "file ?" instead of failing the call. One of ours with path C:\a.png gives the
    // source "file C:\a.png".
    auto* ours = dynamic_cast<StorageFile*>(file);
    return create("CreateFromFile", ours != nullptr ? "file " + to_utf8(ours->path()) : "file ?", out);
  }
  HRESULT STDMETHODCALLTYPE CreateFromUri(IUriRuntimeClass* uri, IRandomAccessStreamReference** out) override {
    auto* ours = dynamic_cast<Uri*>(uri);
    return create("CreateFromUri", ours != nullptr ? "uri " + to_utf8(ours->text()) : "uri ?", out);
  }

 private:
  // The same `source` goes into the log and into the new object, so picture_source() later gives
  // back the text that was logged here. The call name is also the key under which a test injects a
  // failure.
  static HRESULT create(const char* call, const std::string& source, IRandomAccessStreamReference** out) {
    {
      std::lock_guard hold(lock());
      HRESULT result = record(call, source);
      if (FAILED(result)) return result;
    }
    *out = new StreamReference(source);
    return S_OK;
  }
};

// A path look-up: done at once or later on a thread of the fake's own, when
// it calls the completion handler exactly once, on whichever thread finishes
// first (the one setting the handler, or the one finishing the look-up).
class Lookup final : public FakeObject<FileLookup, IAsyncInfo> {
 public:
  // `found` is settled when the look-up is created, so changing the state's files afterwards does
  // not alter its outcome.
  Lookup(std::u16string path, bool found) : path_(std::move(path)), found_(found) {}
  // The handler is let go with the operation, as the backend has let go of
  // both by then; what Release gives back shows whether it kept a reference.
  ~Lookup() override {
    // A look-up that never got a handler leaves the recorded count as it was.
    if (handler_ == nullptr) return;
    // Released before lock() is taken, since the handler's own clean-up may run backend code. For
    // the same reason the last Release of a look-up must not happen with lock() held: this
    // destructor takes it, and the mutex is not recursive.
    const ULONG left = handler_->Release();
    std::lock_guard hold(lock());
    state().lookup_handler_left = left;
  }

  // Setting the status and checking for a handler under one hold of the lock pairs with
  // put_Completed, which stores the handler and checks the status the same way. Whichever comes
  // second sees what the first did and delivers, so no completion is lost.
  void finish() {
    bool deliver_now = false;
    {
      std::lock_guard hold(lock());
      status_ = found_ ? AsyncStatus::Completed : AsyncStatus::Error;
      deliver_now = handler_ != nullptr;
    }
    if (deliver_now) deliver();
  }

  HRESULT STDMETHODCALLTYPE put_Completed(FileLookupHandler* handler) override {
    if (handler == nullptr) return E_POINTER;
    bool deliver_now = false;
    {
      std::lock_guard hold(lock());
      // The handler is not cleared after delivery, so a second one is refused even when the
      // look-up is long done.
      if (handler_ != nullptr) return kIllegalDelegateAssignment;
      handler->AddRef();
      handler_ = handler;
      deliver_now = status_ != AsyncStatus::Started;
    }
    // With a look-up already finished, the handler runs here, on the caller's thread, before
    // put_Completed returns.
    if (deliver_now) deliver();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Completed(FileLookupHandler**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetResults(IStorageFile** out) override {
    std::lock_guard hold(lock());
    // A failed look-up is refused here just like an unfinished one; its reason comes from
    // get_ErrorCode. On success each call makes a new StorageFile, whose one reference belongs to
    // the caller.
    if (status_ != AsyncStatus::Completed) return kIllegalMethodCall;
    *out = new StorageFile(path_);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_Id(UINT32* out) override {
    *out = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Status(AsyncStatus* out) override {
    std::lock_guard hold(lock());
    *out = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* out) override {
    std::lock_guard hold(lock());
    *out = status_ == AsyncStatus::Error ? HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) : S_OK;
    return S_OK;
  }
  // Cancelling changes nothing: the status still moves on to Completed or Error and the handler is
  // still called.
  HRESULT STDMETHODCALLTYPE Cancel() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }

 private:
  // Copies what it needs under the lock and calls Invoke after letting it go, because a handler
  // that asks for GetResults or get_Status takes the same mutex and would deadlock. The copied
  // pointer stays valid as long as the look-up does, so the calling thread must have a reference
  // to the look-up kept alive throughout.
  void deliver() {
    FileLookupHandler* handler = nullptr;
    AsyncStatus status{};
    {
      std::lock_guard hold(lock());
      if (delivered_ || handler_ == nullptr) return;
      delivered_ = true;
      handler = handler_;
      status = status_;
    }
    (void)handler->Invoke(this, status);
  }

  std::u16string path_;
  bool found_;
  AsyncStatus status_ = AsyncStatus::Started;  // guarded by lock(), as are the two below
  // Holds one reference from put_Completed until the destructor.
  FileLookupHandler* handler_ = nullptr;
  bool delivered_ = false;
};

class StorageFileStatics final : public FakeObject<IStorageFileStatics> {
 public:
  explicit StorageFileStatics(bool agile) : FakeObject(agile) {}
  // A path that is not in the state's files still gives S_OK and an operation; the miss shows only
  // as that operation's Error status. Only an injected failure makes the call itself fail.
  HRESULT STDMETHODCALLTYPE GetFileFromPathAsync(HSTRING path, FileLookup** out) override {
    bool found = false;
    bool at_once = false;
    {
      std::lock_guard hold(lock());
      HRESULT result = record("GetFileFromPathAsync", utf8(path));
      if (FAILED(result)) return result;
      // Matched unit by unit, so a difference in case or slashes counts as not found.
      found = state().files.contains(text(path));
      at_once = state().lookups_finish_at_once;
    }
    auto* lookup = new Lookup(text(path), found);
    if (at_once) {
      // No handler can be set yet, so this only fixes the status; put_Completed delivers later.
      lookup->finish();
    } else {
      // The thread's own reference, taken before the thread starts. The count goes from 1 to 2, so
      // the caller may release its reference at any moment and the look-up still lives until
      // finish() has returned; whichever side releases last destroys it.
      lookup->AddRef();
      on_fake_thread([lookup] {
        // The short wait makes it likely that the handler is set first, but nothing depends on it,
        // as either order delivers.
        Sleep(2);
        lookup->finish();
        lookup->Release();
      });
    }
    *out = lookup;
    return S_OK;
  }
};

}  // namespace

IInspectable* new_uri_factory(bool agile) { return static_cast<IUriRuntimeClassFactory*>(new UriFactory(agile)); }

IInspectable* new_stream_reference_factory(bool agile) {
  return static_cast<IRandomAccessStreamReferenceStatics*>(new StreamReferenceStatics(agile));
}

IInspectable* new_storage_file_factory(bool agile) {
  return static_cast<IStorageFileStatics*>(new StorageFileStatics(agile));
}

// Takes no reference, and returns a copy that outlives the object. Null or an object of another
// class gives "?".
std::string picture_source(IUnknown* stream_reference) {
  auto* ours = dynamic_cast<StreamReference*>(stream_reference);
  return ours != nullptr ? ours->source() : "?";
}

}  // namespace tavorin::media::fake_winrt
