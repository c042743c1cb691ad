#pragma once

// Single lookups behind the loopback interface: the collection a link leads to, one file's
// metadata with the user's rights on it, and the downloads folder of the default collection.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/acl_info.hpp"
#include "drive/filesync_daemon/collection/entry.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"

namespace zx::cached {
class FilesyncUser;
}

namespace zx::webfetch {

struct FetchFileResponse {
  std::string ID;  // padded base64url of the record's id bytes
  collection::ACLNodeInfo ACL;
  std::string LastModificationDate;
  collection::LockInfo LockInfo;
  std::uint64_t Size = 0;  // "size" is left out when 0
};
void to_json(nlohmann::ordered_json& j, const FetchFileResponse& r);

struct DownloadDirInfo {
  std::string ID;  // padded base64url; 16 zero bytes when there is no such folder
};
void to_json(nlohmann::ordered_json& j, const DownloadDirInfo& r);

// The link lives in the user's default collection, which must be of protocol 1.
Result<collection::ID> FetchLinkedCollectionID(cached::FilesyncUser& user, const std::vector<csclient::CallOption>& opts,
                                               const collection::ID& linkID);

Result<FetchFileResponse> FetchFileInfo(cached::FilesyncUser& user, const collection::ID& collID,
                                        const collection::ID& fileID);

// The first folder of the default collection's root named "Zembrix Downloads" in any letter
// case; no such folder is no error.
Result<DownloadDirInfo> FetchDownloadFolderDirID(cached::FilesyncUser& user);

}  // namespace zx::webfetch
