#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "platform/fs/fs.hpp"

namespace zx::skyfold::osutil {

// An operation on one entry and its full path; true asks the iteration to stop.
using dirEntryOperation = std::function<zx::Result<bool>(const platform::fs::FileInfo& entry, const std::string& path)>;

// Runs the operation on every entry that is not a never-synchronised name, in order; a failed
// operation is logged and the next entry follows. True when an operation asked to stop.
bool IterateEntriesReturnClose(std::string_view dirPath, const std::vector<platform::fs::FileInfo>& entries,
                               const dirEntryOperation& operation, std::string_view logMsgPrefix,
                               zx::log::Entry& logContext);

}  // namespace zx::skyfold::osutil
