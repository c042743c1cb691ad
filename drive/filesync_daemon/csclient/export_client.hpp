#pragma once

// The connection of one organisation-export run: an administrator's own collection-server
// connection whose requests travel in the export envelope, naming the data export, so that the
// server answers on behalf of the organisation's exported users. Nothing is retried and no key
// is refreshed: a status other than OK is the request's error.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/indexed_snapshot.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/permission_keys.hpp"
#include "drive/filesync_daemon/csclient/block_download.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/role_keys.hpp"

namespace collection {
class FSMessage;
class FSMessage_ACLTree;
class FSMessage_Block;
class FSMessage_Dir;
class FSMessage_Logs;
class FSMessage_Snapshot;
class FSRequest;
enum FSRole : int;
}  // namespace collection

namespace zx::userkeys {
class UserKeySource;
}  // namespace zx::userkeys

namespace zx::csclient {

class ExportClient {
 public:
  ExportClient(std::shared_ptr<Client> ws, std::shared_ptr<DeviceKeyI> deviceKey, ID exportID,
               std::shared_ptr<userkeys::UserKeySource> eks);

  std::shared_ptr<Client> WS() const { return ws_; }
  void Stop();
  const ID& ExportID() const { return exportID_; }

  // The exported user's collections and their keys, unwrapped with decryptKey.
  Result<CollectionKeySets> FetchUserCollections(const std::string& forUser, const collection::DecryptKeyI& decryptKey);
  Result<collection::PermissionRoleKey> GetRoleKeyHistory(const ID& collID, ::collection::FSRole role,
                                                          const collection::PrivateKey& latestRoleKey);
  Result<collection::PermissionRoleKey> GetACLRoleKeyHistory(const ID& collID,
                                                             const std::optional<collection::PrivateKey>& accessKey,
                                                             const ID& maintainerID, collection::ACLRole role,
                                                             const collection::PrivateKey& latestRoleKey);
  Result<collection::RootDirInfo> GetRootDirInfo(const ID& collID, const collection::PermissionKeys& keys);
  // Newest first; index 0 reads from the newest entry, any other index from below it.
  Result<::collection::FSMessage_Logs> GetCollectionLogs(const ID& collID, const std::string& startTime,
                                                          const std::string& endTime, std::uint64_t entries,
                                                          std::uint64_t index);
  // One page of the organisation's permissions: the answer's user_permissions,
  // acl_user_permissions, has_more and next_seq.
  Result<::collection::FSMessage> GetBulkReport(std::uint64_t fromIndex, std::uint64_t limit);
  // One page of the organisation's ACL report: org_permissions, acl_node_permissions, has_more
  // and next_seq.
  Result<::collection::FSMessage> GetACLReport(std::uint64_t fromIndex, std::uint64_t limit);

  // The whole snapshot from a cursor, every file with all its blocks; links are left out.
  Result<collection::IndexedSnapshot> Snapshot(const std::string& forUserID, const ID& collID,
                                               const collection::SnapshotSeqCursor& seqCursor);
  Result<std::vector<::collection::FSMessage_Block>> FetchFileBlocks(const ID& collID, const ID& fileID);

  // The file's plaintext, block by block through the export envelope.
  Result<std::string> DownloadBlocks(const ID& fileCollID, const std::vector<::collection::FSMessage_Block>& blocks,
                                     const collection::PermissionRoleKey& readerKeys);
  // The same through the connection's parallel block download; failures come out of the reader.
  std::unique_ptr<DataBlockReader> DownloadBlocksFast(const ID& fileCollID, const ID& fileID,
                                                      const std::vector<::collection::FSMessage_Block>& blocks,
                                                      const collection::PermissionRoleKey& readerKeys);
  // One block's encrypted bytes, checked against its id.
  Result<std::string> DownloadRawBlock(const ID& collID, const std::string& blockID);

  Result<collection::Attributes> GetCollectionAttributes(const ID& collID, const collection::PermissionKeys& ckeys);
  Result<::collection::FSMessage_ACLTree> GetRawACLTree(const std::string& forUserID, const ID& collID,
                                                        bool includeDeleted);
  Result<collection::ACLTree> GetACLTree(const std::string& forUserID, const ID& collID,
                                         const collection::PermissionKeys& keys);
  Result<collection::ACLNode> DecryptACLNode(const ID& collID, const collection::PermissionKeys& collKeys,
                                             const ::collection::FSMessage_Dir& encryptedACLDir,
                                             const std::string& forUserID);
  Result<std::shared_ptr<collection::CollectionV2>> FetchCollectionV2(const std::string& forUserID, const ID& collID,
                                                                      const collection::PermissionKeys& ckeys);

  // Signs the request into the export envelope and sends it; an answer that is not OK is the
  // error.
  Result<::collection::FSMessage> call(::collection::FSRequest& req, const std::optional<SigningKeys>& signingKeys = {});
  ::collection::FSRequest newRequest(int method) const;

 private:
  Result<::collection::FSMessage_Snapshot> snapshotPage(const std::string& forUserID, const ID& collID,
                                                         const collection::SnapshotSeqCursor& seqCursor);

  std::shared_ptr<Client> ws_;
  std::shared_ptr<DeviceKeyI> deviceKey_;
  ID exportID_;
  std::shared_ptr<userkeys::UserKeySource> eks_;
};

// Opens the administrator's connection for one export run; a dial error makes no client.
Result<std::shared_ptr<ExportClient>> NewExportWS(const csConfigI& config, const std::string& uid,
                                                  std::shared_ptr<const PrivateKeyI> userKey,
                                                  std::shared_ptr<DeviceKeyI> deviceKey, const ID& exportID,
                                                  std::shared_ptr<userkeys::UserKeySource> eks);

}  // namespace zx::csclient
