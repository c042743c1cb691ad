#pragma once

// OPENPATH: the drive client asks for an item of the sync root to be opened for the user, the
// placeholders on its way made where missing. While the user is cloud-locked a file opens as a
// copy directly under the sync root, to which the file's later updates then go.

#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/drive_interface/notification/path_builder.hpp"

namespace notification {
class OpenPathEvent;
}

namespace zx::skyfold::usercontext {
struct UserContext;
}

namespace zx::skyfold::notification {

using usercontext::UserContext;

zx::Status handleOpenPathEvent(const ::notification::OpenPathEvent& openPathEvent, UserContext& userContext,
                               const zx::log::Entry& logEntry);

// The list is not empty and its last node is a file.
bool isCloudLockedOpenPathFileTarget(const PathNodes& pathNodesInfo);

// "ZX_cloudlocked_<YYYYMMDD>_<HHMMSS>_<name>" with the local time of `now`.
std::string cloudLockedCopyName(std::string_view name, zx::Clock::time_point now);

}  // namespace zx::skyfold::notification
