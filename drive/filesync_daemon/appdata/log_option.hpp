#pragma once

#include <optional>

#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::appdata {

// What a store transaction's Finish logs with: the caller's own record fields (plus the
// collection), or, when absent, the store's user and collection.
struct LogOption {
  std::optional<logging::Entry> logEntry;
};

}  // namespace zx::appdata
