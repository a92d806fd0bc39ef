// Linux failures as the HRESULTs the bridge reports.
#pragma once

#include "hresult.h"

namespace tavorin::media {

// An errno value (positive, as sd-bus returns it negated) as an HRESULT in the
// Win32 facility: the Win32 error of the same meaning where there is one
// (ENOENT -> ERROR_FILE_NOT_FOUND, ENOMEM -> E_OUTOFMEMORY, EINVAL ->
// E_INVALIDARG, ...), otherwise 0x8007xxxx carrying the errno value itself.
HResult hresult_from_errno(int error);

}  // namespace tavorin::media
