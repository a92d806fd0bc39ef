// The COM side of the stand-in runtime's objects: reference counting,
// QueryInterface over the interfaces an object implements, and a count of
// the objects alive, so that a test can tell that every reference the
// backend took was given back.
#pragma once

#include <windows.h>
#include <inspectable.h>

#include <atomic>
#include <cstdlib>

namespace tavorin::media::fake_winrt {

// Fake objects not yet destroyed.
std::atomic<long>& live_objects();

// A reference-counted object implementing `First` and `Others`, created with
// one reference for its creator. An agile object also answers IAgileObject.
template <typename First, typename... Others>
class FakeObject : public First, public Others... {
 public:
  explicit FakeObject(bool agile = false) : agile_(agile) { ++live_objects(); }
  FakeObject(const FakeObject&) = delete;
  FakeObject& operator=(const FakeObject&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IInspectable) || iid == __uuidof(First) ||
        (agile_ && iid == __uuidof(IAgileObject))) {
      *out = static_cast<First*>(this);
    } else {
      (void)((iid == __uuidof(Others) && (*out = static_cast<Others*>(this)) != nullptr) || ...);
    }
    if (*out == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++references_); }
  ULONG STDMETHODCALLTYPE Release() override {
    const long left = --references_;
    if (left < 0) std::abort();  // released once too often
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

  HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) override { return E_NOTIMPL; }

 protected:
  virtual ~FakeObject() { --live_objects(); }

 private:
  std::atomic<long> references_{1};
  bool agile_;
};

// Hands `object` out as `Interface` with a reference of its own.
template <typename Interface, typename Object>
HRESULT hand_out(Object* object, Interface** out) {
  if (out == nullptr) return E_POINTER;
  object->AddRef();
  *out = static_cast<Interface*>(object);
  return S_OK;
}

}  // namespace tavorin::media::fake_winrt
