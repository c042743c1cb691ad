#pragma once

// The two variants behind UserTrackers::OsRenameWrapper. Each holds the write-block tracker's
// mutex for its whole run, so no cause changes while records move.

#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/usercontext/trackers.hpp"

namespace zx::skyfold::usercontext {

// The move would land on an item other than the one moved.
inline constexpr zx::ErrorKind errTargetExists{"target exists"};

zx::Status osRenameFileWrapper(const std::string& fullOldPath, const std::string& newPath, UserTrackers& user,
                               const zx::log::Entry& logEntry);
zx::Status renameSubtree(const std::string& fullOldPath, const std::string& newPath, UserTrackers& user,
                         const zx::log::Entry& logEntry);
// None when the path is not write-blocked.
zx::Result<std::optional<osutil::WriteBlockedTrackerItem>> getWriteBlockItem(const std::string& fullOldPath,
                                                                             const UserTrackers& user);

}  // namespace zx::skyfold::usercontext
