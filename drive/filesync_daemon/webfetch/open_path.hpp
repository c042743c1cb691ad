#pragma once

// The path nodes from the root of the user's default collection down to a folder or file
// (through the link into a shared collection when the target lies in one), for the provider to
// open it, and the OPENPATH requests that hand them to the provider through the notification pipe.

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace filesync_daemon {
class PathNodeInfo;
}

namespace zx::collection {
class CollectionI;
}

namespace zx::cached {
class FilesyncUser;
}

namespace zx::webfetch {

using PathNodes = std::vector<::filesync_daemon::PathNodeInfo>;

// Byte values are standard base64 and left out when empty; the texts and "fileSize" are
// always written.
nlohmann::ordered_json PathNodeInfoJSON(const ::filesync_daemon::PathNodeInfo& node);

// The zero directory id stands for the top of a shared collection: the path ends with its link.
Result<PathNodes> MakeDirFullPathNodesInfo(cached::FilesyncUser& user, const collection::CollectionI& coll,
                                           const collection::ID& dirID);

// Nothing is sent when any part of the path cannot be had.
Status OpenDirInSkyfold(cached::FilesyncUser& user, const collection::CollectionI& coll, const collection::ID& dirID);
Status OpenFileInSkyfold(cached::FilesyncUser& user, const collection::CollectionI& coll, const collection::ID& dirID,
                         const collection::ID& fileID, const std::string& fileName);

}  // namespace zx::webfetch
