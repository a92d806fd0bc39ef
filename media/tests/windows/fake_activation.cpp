// The test build's activation path: the backend's activation_factory, served
// by the stand-in runtime in place of RoGetActivationFactory.
#include <string>

#include "fake_runtime.h"
#include "winrt_activation.h"

namespace tavorin::media {

HRESULT activation_factory(HSTRING class_name, REFIID iid, void** factory) {
  using namespace fake_winrt;
  if (factory == nullptr) return E_POINTER;
  *factory = nullptr;
  // An unknown class is logged as well, since the name is recorded before it is looked up below.
  const std::string name = utf8(class_name);
  bool agile = false;
  {
    // Held for the log entry and the flag, and dropped before the factory is made and queried.
    std::lock_guard hold(lock());
    HRESULT result = record("activate", name);
    if (FAILED(result)) return result;
    agile = state().agile_factories;
  }
  IInspectable* made = name == "Windows.Media.SystemMediaTransportControls"          ? new_controls_interop_factory(agile)
                       : name == "Windows.Foundation.Uri"                            ? new_uri_factory(agile)
                       : name == "Windows.Storage.Streams.RandomAccessStreamReference" ? new_stream_reference_factory(agile)
                       : name == "Windows.Storage.StorageFile"                       ? new_storage_file_factory(agile)
                                                                                     : nullptr;
  if (made == nullptr) return REGDB_E_CLASSNOTREG;
  // The query takes the caller's own reference, so the one from creation is given up next; if the
  // interface is not supported, that lets the factory go.
  HRESULT result = made->QueryInterface(iid, factory);
  made->Release();
  if (SUCCEEDED(result)) {
    std::lock_guard hold(lock());
    // Counts successful activations, so a refused interface or a failing log entry adds nothing.
    ++state().activations[name];
  }
  return result;
}

}  // namespace tavorin::media
