#pragma once

// CLOUDLOCK: the user's data was cloud-locked or released. The sync root is registered again so
// that its pinning policy and icon follow the new state, connected again, and then rescanned
// (locked) or fetched afresh (released).

#include <string>

#include "common/error.hpp"
#include "common/log/logger.hpp"

namespace notification {
class CloudLockEvent;
}

namespace zx::skyfold::usercontext {
struct UserContext;
}

namespace zx::skyfold::notification {

using usercontext::UserContext;

// A failing disconnect, registration or reconnect puts the previous state back and leaves the
// root connected, so that the same event sent again is handled in full.
zx::Status handleCloudLockEvent(const ::notification::CloudLockEvent& cloudLockEvent, UserContext& userContext,
                                const std::string& trace, const zx::log::Entry& logEntry);

}  // namespace zx::skyfold::notification
