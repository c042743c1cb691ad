#pragma once

// How the export's own files are made: SQLite stores that wait out a reader's lock, and folders
// that only the user can enter.

#include <exception>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::ediscovery {

// A person looking into a store holds a lock only briefly: a change waits for it rather than
// failing.
inline constexpr int kBusyTimeoutMs = 5000;

inline constexpr unsigned kFolderMode = 0700;

inline Error sqlError(std::string_view what, const std::exception& e) { return Error(std::string(what) + ": " + e.what()); }

}  // namespace zx::ediscovery
