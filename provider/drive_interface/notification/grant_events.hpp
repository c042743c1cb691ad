#pragma once

// NODE_GRANT: access granted to a node of a shared collection makes the node's folder appear,
// or has the folder and every placeholder folder below it populated afresh.

#include <string>

#include "common/error.hpp"
#include "common/log/logger.hpp"

namespace notification {
class Notification;
class NodeGrantEvent;
}  // namespace notification

namespace zx::skyfold::usercontext {
struct UserContext;
}

namespace zx::skyfold::notification {

using usercontext::UserContext;

void handleNodeGrantEvents(const ::notification::Notification& notification, UserContext& userContext,
                           const zx::log::Entry& logEntry);
zx::Status handleNodeGrantNoBaseName(const ::notification::NodeGrantEvent& nodeGrantEvent, const std::string& nodePath,
                                     UserContext& userContext, const zx::log::Entry& logEntry);
zx::Status handleNodeGrantEventAlreadyExist(const std::string& nodePath, UserContext& userContext,
                                            const zx::log::Entry& logEntry);

}  // namespace zx::skyfold::notification
