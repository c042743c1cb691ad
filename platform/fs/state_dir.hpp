#pragma once

// The one folder where the platform stand-ins keep what Windows would keep across processes
// (sync-root registrations, share-mode locks, ...): ZX_WINDOWS_STATE_DIR, or ".zx-windows" under
// the user's home when that is not set.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::platform::fs {

// The state folder, created when missing.
Result<std::string> WindowsStateDir();
// A folder below the state folder, created when missing.
Result<std::string> WindowsStateSubdir(std::string_view name);
// Where that folder is, without making it: for readers, which find nothing when it is missing.
Result<std::string> WindowsStateSubdirPath(std::string_view name);

}  // namespace zx::platform::fs
