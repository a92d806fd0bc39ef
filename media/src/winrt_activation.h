// Where the WinRT backend gets activation factories. The shipped library asks
// the Windows Runtime (winrt_activation.cpp); the backend's Windows test
// program is a build of the same backend sources linked with a stand-in
// runtime of its own instead (tests/windows/fake_activation.cpp), so there is
// no switch in the library at all.
#pragma once

#include <windows.h>
#include <winstring.h>

namespace tavorin::media {

// RoGetActivationFactory's contract: the factory of the runtime class named
// `class_name`, asked for `iid`, with one reference for the caller.
HRESULT activation_factory(HSTRING class_name, REFIID iid, void** factory);

}  // namespace tavorin::media
