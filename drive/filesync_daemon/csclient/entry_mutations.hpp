#pragma once

// Requests that change single nodes: create, update and restore versions of files, create
// directories, rename, move, trash, delete for good, restore from the trash, list the trash,
// lock and unlock. New names are encrypted with the key of the directory that will hold
// them. Ids and versions are raw bytes (16 and 32); signing is the client's.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/user_key.hpp"
#include "drive/filesync_daemon/csclient/block_client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"

namespace collection {
class FSMessage;
class FSMessage_File;
class FSMessage_DeletedEntry;
}  // namespace collection

namespace zx::csclient {

// Sends and fails on any status but OK with the failure that names method and status.
Result<::collection::FSMessage> CallAndCheckStatus(BlockClientI& client, const ::collection::FSRequest& req);

Result<::collection::FSMessage_File> CreateFile(BlockClientI& client, std::string_view collID, std::string_view parentID,
                                                std::string_view parentKey, std::string_view parentVer,
                                                std::string_view filename, std::string_view fileID,
                                                std::string_view version, const std::vector<std::string>& blockIDs,
                                                std::string_view lastLocalFsUpdate);
Result<::collection::FSMessage_File> UpdateFile(BlockClientI& client, std::string_view collID, std::string_view fileID,
                                                std::string_view oldVersion, std::string_view newVer,
                                                const std::vector<std::string>& blockIDs,
                                                std::string_view lastLocalFsUpdate);
Status RestoreFileVersion(BlockClientI& client, std::string_view collID, std::string_view fileID,
                          std::string_view currentVersion, std::string_view restoreVersion);
Status CreateDir(BlockClientI& client, std::string_view collID, const collection::PrivateKeyI* readKey,
                 std::string_view parentID, std::string_view parentVer, std::string_view parentKey,
                 std::string_view directoryName, std::string_view dirID, std::string_view version,
                 std::string_view dirKey);
Result<::collection::FSMessage> Rename(BlockClientI& client, std::string_view collID, std::string_view eID,
                                       std::string_view currentVersion, std::string_view parentKey,
                                       std::string_view parentVersion, std::string_view newName,
                                       std::string_view newVer);
Status Move(BlockClientI& client, std::string_view collID, std::string_view eID, std::string_view currentVersion,
            std::string_view currentName, std::string_view newParentKey, std::string_view newParentVersion,
            std::string_view newParentID, std::string_view newVer);
Status Delete(BlockClientI& client, std::string_view collID, std::string_view eID, std::string_view currentVersion);
Status Expunge(BlockClientI& client, std::string_view collID, std::string_view eID, std::string_view currentVersion);
Status Restore(BlockClientI& client, std::string_view collID, std::string_view parentID, std::string_view eID,
               std::string_view currentVersion);
Result<std::vector<::collection::FSMessage_DeletedEntry>> FetchDeletedEntries(BlockClientI& client);

// On success the answer's status (OK); on failure SERVER_ERROR beside the failure, whose text
// names the server's real status (for example "err=BUSY").
struct LockResult {
  int status = 0;
  Status err;
};
LockResult LockFile(BlockClientI& client, std::string_view collID, std::string_view fileID,
                    std::chrono::duration<double> canForceUnlock);
LockResult UnlockFile(BlockClientI& client, std::string_view collID, std::string_view fileID);

}  // namespace zx::csclient
