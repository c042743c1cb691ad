#pragma once

// UPDATE_MOVE and UPDATE_RENAME: an item renamed or moved on the server is renamed or moved on
// disk, in the provider's maps and in its identity, without any data being transferred.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/drive_interface/notification/event.hpp"
#include "provider/drive_interface/notification/path_builder.hpp"

namespace zx::skyfold::usercontext {
struct UserContext;
}

namespace zx::skyfold::notification {

using usercontext::UserContext;

zx::Status handleMoveEvent(const ProcessedEvent& event, UserContext& userContext, const std::string& trace,
                           const zx::log::Entry& logEntry);
zx::Status handleMoveNoBaseOldPath(const ProcessedEvent& processedEvent, const zx::log::Entry& logEntry);
zx::Status handleMoveNoNewBaseDirPath(const ProcessedEvent& event, UserContext& userContext, const std::string& trace,
                                      const zx::log::Entry& logEntry);
zx::Status renameAndUpdateIdentity(const ProcessedEvent& processedEvent, UserContext& userContext,
                                   const std::string& trace, const zx::log::Entry& logEntry);
zx::Status handleRenameEvent(const std::string& eventNewPath, const ProcessedEvent& processedEvent,
                             UserContext& userContext, const std::string& trace, const zx::log::Entry& logEntry);

// True when the target already is the event's entry under its parent, in sync; an error when
// something else, or the entry out of sync, stands there.
zx::Result<bool> isTargetPathAlreadyUpdated(const std::string& targetPath, const ProcessedEvent& processedEvent);

// The drive client's "/node/path_info" reply: a JSON array of path nodes, byte fields in base64.
zx::Result<PathNodes> decodePathNodes(std::string_view body);

}  // namespace zx::skyfold::notification
