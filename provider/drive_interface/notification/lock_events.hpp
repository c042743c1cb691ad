#pragma once

// LOCK_FILE and UNLOCK_FILE: the lock icon follows the server's lock, and a file locked by
// another user is write-blocked until it is unlocked.

#include <string>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/drive_interface/notification/event.hpp"

namespace zx::skyfold::usercontext {
struct UserContext;
}

namespace zx::skyfold::notification {

using usercontext::UserContext;

zx::Status handleLockFileEvent(const ProcessedEvent& processedEvent, UserContext& userContext, const std::string& trace,
                               const zx::log::Entry& logEntry);
zx::Status handleUnlockFileEvent(const ProcessedEvent& processedEvent, UserContext& userContext,
                                 const zx::log::Entry& logEntry);

}  // namespace zx::skyfold::notification
