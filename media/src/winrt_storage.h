// The three Windows Runtime interfaces behind song pictures, for headers that
// only forward-declare them (mingw-w64's): IRandomAccessStreamReference,
// IRandomAccessStreamReferenceStatics and IStorageFileStatics. Each is
// declared only when the headers in use do not define it (the Windows SDK's
// do), with its published interface id and the published order of its
// methods up to the last one the bridge calls; later methods are left out.
#pragma once

#include <windows.foundation.h>
#include <windows.storage.h>
#include <windows.storage.streams.h>

#ifndef ____x_ABI_CWindows_CStorage_CStreams_CIRandomAccessStreamReference_INTERFACE_DEFINED__
#define ____x_ABI_CWindows_CStorage_CStreams_CIRandomAccessStreamReference_INTERFACE_DEFINED__
namespace ABI::Windows::Storage::Streams {
MIDL_INTERFACE("33ee3134-1dd6-4e3a-8067-d1c162e8642b")
IRandomAccessStreamReference : public IInspectable {
  // Opens the picture for reading; the platform calls it, the bridge does not.
  virtual HRESULT STDMETHODCALLTYPE OpenReadAsync(void** operation) = 0;
};
}  // namespace ABI::Windows::Storage::Streams
#ifdef __CRT_UUID_DECL
__CRT_UUID_DECL(ABI::Windows::Storage::Streams::IRandomAccessStreamReference, 0x33ee3134, 0x1dd6, 0x4e3a,
                0x80, 0x67, 0xd1, 0xc1, 0x62, 0xe8, 0x64, 0x2b)
#endif
#endif

#ifndef ____x_ABI_CWindows_CStorage_CStreams_CIRandomAccessStreamReferenceStatics_INTERFACE_DEFINED__
#define ____x_ABI_CWindows_CStorage_CStreams_CIRandomAccessStreamReferenceStatics_INTERFACE_DEFINED__
namespace ABI::Windows::Storage::Streams {
MIDL_INTERFACE("857309dc-3fbf-4e7d-986f-ef3b1a07a964")
IRandomAccessStreamReferenceStatics : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE CreateFromFile(ABI::Windows::Storage::IStorageFile* file,
                                                   IRandomAccessStreamReference** reference) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateFromUri(ABI::Windows::Foundation::IUriRuntimeClass* uri,
                                                  IRandomAccessStreamReference** reference) = 0;
};
}  // namespace ABI::Windows::Storage::Streams
#ifdef __CRT_UUID_DECL
__CRT_UUID_DECL(ABI::Windows::Storage::Streams::IRandomAccessStreamReferenceStatics, 0x857309dc, 0x3fbf, 0x4e7d,
                0x98, 0x6f, 0xef, 0x3b, 0x1a, 0x07, 0xa9, 0x64)
#endif
#endif

#ifndef ____x_ABI_CWindows_CStorage_CIStorageFileStatics_INTERFACE_DEFINED__
#define ____x_ABI_CWindows_CStorage_CIStorageFileStatics_INTERFACE_DEFINED__
namespace ABI::Windows::Storage {
MIDL_INTERFACE("5984c710-daf2-43c8-8bb4-a4d3eacfd03f")
IStorageFileStatics : public IInspectable {
  virtual HRESULT STDMETHODCALLTYPE GetFileFromPathAsync(
      HSTRING path, ABI::Windows::Foundation::IAsyncOperation<StorageFile*>** operation) = 0;
};
}  // namespace ABI::Windows::Storage
#ifdef __CRT_UUID_DECL
__CRT_UUID_DECL(ABI::Windows::Storage::IStorageFileStatics, 0x5984c710, 0xdaf2, 0x43c8, 0x8b, 0xb4, 0xa4, 0xd3,
                0xea, 0xcf, 0xd0, 0x3f)
#endif
#endif
