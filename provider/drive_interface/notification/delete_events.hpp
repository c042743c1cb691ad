#pragma once

// DELETE, DELETE_LINK and ACL_NODE_UNSHARE: items the server took away leave the sync root, and
// local data the server never had is kept beside the sync root as a backup.

#include <string>
#include <tuple>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "common/uuid.hpp"
#include "provider/drive_interface/notification/event.hpp"

namespace notification {
class Notification;
}

namespace zx::skyfold::usercontext {
struct UserContext;
}

namespace zx::skyfold::notification {

using usercontext::UserContext;

zx::Status handleDeleteEvent(const ProcessedEvent& processedEvent, UserContext& userContext,
                             const zx::log::Entry& logEntry);
void handleDeleteLinkEvents(const ::notification::Notification& notification, UserContext& userContext,
                            const zx::log::Entry& logEntry);
void handleACLNodeUnshareEvents(const ::notification::Notification& notification, UserContext& userContext,
                                const zx::log::Entry& logEntry);

// The direct child of collRoot whose identity is the node's; an empty path when none is.
struct ACLNodePath {
  std::string path;
  cldapi::EntryInfoRequest entryInfo;
};
zx::Result<ACLNodePath> findACLNodePath(const zx::uuid::Bytes& aclNodeUUID, const std::string& collRoot,
                                        const zx::log::Entry& logEntry);

// Whether the path or anything below it holds local data the server does not have: a plain
// item, a placeholder out of sync, or an item with a local create or write in flight.
zx::Result<bool> holdsLocalOnlyData(UserContext& userContext, const std::string& path);

// The removal a server-side delete asks for; a tree holding local-only data is moved out of the
// sync root as a backup instead, so that nothing the user made is lost.
zx::Status removeDeletedTree(const std::string& path, bool shared, UserContext& userContext,
                             std::string_view logPrefix, const zx::log::Entry& logEntry);

}  // namespace zx::skyfold::notification
