#pragma once

// RECONNECT: the drive client is connected to the server again. A paused sync root is
// connected again where the feature is on; the unlocks that failed, a rescan and the deletes
// that waited follow.

#include <string>

#include "common/error.hpp"
#include "common/log/logger.hpp"

namespace zx::skyfold::usercontext {
struct UserContext;
}

namespace zx::skyfold::notification {

using usercontext::UserContext;

// A failed reconnect or rescan ends the handling; the deletes wait for the next reconnect then.
zx::Status handleReconnectNotification(UserContext& userContext, const std::string& trace,
                                       const zx::log::Entry& logEntry);

}  // namespace zx::skyfold::notification
