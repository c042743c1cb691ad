#pragma once

// The identity of an open placeholder, read with exactly the fixed identity length.

#include "common/error.hpp"
#include "platform/win32/types.hpp"
#include "provider/cldapi/placeholder_info.hpp"
#include "provider/drive_interface/identity/identity.hpp"

namespace zx::skyfold::identity {

zx::Result<cldapi::PlaceholderBasicInfo> BasicInfoFromHandle(platform::win32::HANDLE handle);
zx::Result<EntryInfoRequest> EntryInfoFromHandle(platform::win32::HANDLE handle);

}  // namespace zx::skyfold::identity
