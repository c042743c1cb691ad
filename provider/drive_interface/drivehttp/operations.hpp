#pragma once

// One operation per drive-client route that the provider calls: each builds the route's form
// from the provider's records, sends it and decodes the reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/uuid.hpp"
#include "platform/fs/fs.hpp"
#include "provider/cldapi/entry_info.hpp"
#include "provider/cldapi/requests.hpp"
#include "provider/drive_interface/drivehttp/requests.hpp"
#include "provider/drive_interface/drivehttp/transport.hpp"
#include "provider/drive_interface/drivetype/acl.hpp"
#include "provider/drive_interface/drivetype/browse.hpp"

namespace zx::skyfold::drivehttp {

// One user the provider is to serve.
struct SkyfoldUserResponse {
  std::string UserID;           // "user_id"
  std::string DefaultCollUUID;  // "coll_uuid", UUID text
  std::string RootDirUUID;      // "root_dir_uuid", UUID text
  std::string RootDirVersion;   // "root_dir_version", standard base64
  bool IsCloudLocked = false;   // "is_cloud_locked"
};

// A file's server record.
struct FetchFileResponse {
  std::string ID;                       // "id"
  drivetype::ACLNodeInfo ACL;           // "acl"
  std::string LastModificationDate;     // "lastModificationDate"
  drivetype::LockInfo LockInfo;         // "lockInfo"
  std::optional<std::uint64_t> Size;    // "size"
};

Result<std::vector<SkyfoldUserResponse>> GetSkyfoldUsers(const Context& ctx, std::string_view address);

// The local path is the caller's and is not sent.
Result<drivetype::BrowseDirResponsePaginated> BrowseDirPaginated(const Context& ctx, std::string_view userID,
                                                                 std::string_view localPath,
                                                                 const cldapi::EntryInfoRequest& entry,
                                                                 std::string_view address,
                                                                 drivetype::BrowseCursor cursor,
                                                                 std::int64_t pageSize, std::string_view requestID);
Result<drivetype::CollectionResponse> BrowseLinkPaginated(const Context& ctx, std::string_view userID,
                                                          std::string_view localPath,
                                                          const cldapi::EntryInfoRequest& entry,
                                                          std::string_view address, drivetype::BrowseCursor cursor,
                                                          std::int64_t pageSize, std::string_view requestID);

// Only whether the item is a folder is read from its file information.
Status SendCreateRequest(const platform::fs::FileInfo& item, const LocalCreateRequest& request,
                         std::string_view address, const LocalChangesFuncs& funcs);
Status SendUpdateRequest(const LocalWriteRequest& request, std::string_view address, const LocalChangesFuncs& funcs);

Status Rename(const Context& ctx, const cldapi::NotifyRenameOrMoveRequest& request, std::string_view address,
              const CallHTTPFunc& call);
Status Delete(const Context& ctx, const cldapi::RequestContext& request, std::string_view address,
              const CallHTTPFunc& call);
Status Move(const Context& ctx, const zx::uuid::Bytes& newParentID, std::string_view entryName,
            const cldapi::EntryInfoRequest& entry, std::string_view userID, std::string_view address,
            const CallHTTPFunc& call);

Status Lock(const Context& ctx, const zx::uuid::Bytes& collID, const zx::uuid::Bytes& entryID, std::string_view userID,
            std::string_view address, const CallHTTPFunc& call);
Status Unlock(const Context& ctx, const zx::uuid::Bytes& collID, const zx::uuid::Bytes& entryID,
              std::string_view userID, std::string_view address, const CallHTTPFunc& call);
Status lockOperationRequest(const Context& ctx, const zx::uuid::Bytes& collID, const zx::uuid::Bytes& entryID,
                            const CallHTTPFunc& call, std::string_view userID, std::string_view address,
                            std::string_view route);

Result<FetchFileResponse> GetFileInfoFromDrive(const Context& ctx, const zx::uuid::Bytes& collID,
                                               const zx::uuid::Bytes& fileID, std::string_view address,
                                               std::string_view userID);
// The lock holder's user id as the reply gives it; empty when nobody holds the lock.
Result<std::string> GetFileLockUserID(const Context& ctx, const zx::uuid::Bytes& collID, const zx::uuid::Bytes& fileID,
                                      std::string_view address, std::string_view userID);
// The reply body undecoded: a JSON list of path nodes.
Result<std::string> GetNodePathInfo(const Context& ctx, const zx::uuid::Bytes& collID, const zx::uuid::Bytes& nodeID,
                                    std::string_view address, std::string_view userID);

Result<std::vector<SkyfoldUserResponse>> DecodeSkyfoldUsers(std::string_view body);
Result<FetchFileResponse> DecodeFetchFileResponse(std::string_view body);

}  // namespace zx::skyfold::drivehttp
