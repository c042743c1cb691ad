#pragma once

// One node of a collection read straight from the collection server, its name decrypted, in
// the form of a local node-store record plus its version, so both views can be set side by side.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace collection {
enum FSType : int;
}

namespace zx::cached {
class FilesyncUser;
}

namespace zx::webfetch {

// Ids and the version are written as standard base64.
struct RemoteNodeInfo {
  collection::ID ParentID;
  collection::ID ID;
  std::string Name;
  int FStype = 0;  // "fs_type": 0 FILE, 1 DIR, 2 LINK
  std::uint64_t LastModificationDate = 0;
  std::uint64_t MsecsModTime = 0;
  collection::ID MaintainerID;        // protocol 2 only
  collection::ID LinkedCollectionID;  // links only
  collection::Version Version;
};
void to_json(nlohmann::ordered_json& j, const RemoteNodeInfo& r);

Result<RemoteNodeInfo> GetRemoteNodeInfo(cached::FilesyncUser& user, const collection::ID& collectionID,
                                         const collection::ID& nodeID, ::collection::FSType kind);

}  // namespace zx::webfetch
