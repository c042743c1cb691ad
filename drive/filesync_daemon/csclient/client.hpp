#pragma once

// One signed WebSocket connection to the collection server for one user and device: requests
// are signed, sent and matched to their answers by request id; an upkeep task reads, pings and
// reconnects; server notifications and connection signals go to two channels.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/permission_keys.hpp"
#include "drive/filesync_daemon/csclient/collection_keys.hpp"
#include "drive/filesync_daemon/csclient/config.hpp"
#include "drive/filesync_daemon/csclient/envelope.hpp"
#include "drive/filesync_daemon/collection/entry.hpp"
#include "drive/filesync_daemon/collection/indexed_snapshot.hpp"
#include "drive/filesync_daemon/csclient/keys.hpp"
#include "drive/filesync_daemon/csclient/read_params.hpp"
#include "drive/filesync_daemon/csclient/run_aside.hpp"
#include "drive/filesync_daemon/csclient/snapshot.hpp"

namespace collection {
class FSRequest;
class FSMessage;
class FSMessage_ACLTree;
class FSMessage_AdminGroupInfo;
class FSMessage_Block;
class FSMessage_DeletedEntry;
class FSMessage_Dir;
class FSMessage_File;
class FSMessage_Link;
class FSMessage_LinkView;
class FSMessage_Logs;
class FSMessage_Notification;
class FSMessage_Share;
class FSMessage_Snapshot;
class FSMessage_SyncRules;
class FSMessage_SyncTreeNode;
class FSMessage_User;
class FSRequest_Grant;
class FSRequest_Upload;
class SyncRule;
enum FSType : int;
}  // namespace collection

namespace zx::collection {
class CollectionV1;
class ProgressBar;
struct PermissionKeys;
}  // namespace zx::collection

namespace zx::fsutil {
class BlockRange;
class Readable;
}  // namespace zx::fsutil

namespace zx::userkeys {
class UserKeySource;
}  // namespace zx::userkeys

namespace zx::csclient {

class FileKeyAhead;

class connecterI;
class BlockStreamer;
class DataBlockReader;
struct RewrapContentTreeOptions;

// What block transfers read of their client: the "csclient" module values, the crypto service
// that names proxies for direct addresses, and the options below.
struct BlockSettings {
  std::int64_t maxParallelism = 10;
  std::int64_t maxBlockUploadParallelism = 2;
  std::int64_t defaultBlockSize = 2 * 1024 * 1024;
  // Direct block addresses are fetched over https only; test modes also allow http.
  bool allowPlainHTTP = false;
  // Asked which proxies reach a direct address; empty: none.
  std::string cryptoServerAddress;
  // Waits between upload attempts grow by this step (0.5 s in production).
  std::chrono::milliseconds uploadRetryStep{500};
};

// A lock or unlock: on success the answer's status (OK); on failure SERVER_ERROR beside the
// failure, whose text names the server's real status (for example "err=BUSY").
struct LockResult {
  int status = 0;
  Status err;
};

struct callOptions {
  ID requestID;
};
using CallOption = std::function<void(callOptions&)>;
// Sends the request under a caller-chosen request id.
CallOption WithRequestID(const ID& requestID);

// A small file whose block and create are signed and not yet sent (SignFileWithItsBlock).
struct SignedFileWithItsBlock;

// A file node to create, as CreateFile takes it (ids and versions as raw bytes).
struct NewFile {
  std::string_view parentID;
  std::string_view parentKey;
  std::string_view parentVer;
  std::string_view filename;
  std::string_view fileID;
  std::string_view version;
  std::string_view lastLocalFsUpdate;
};

using NotificationChannel = Channel<::collection::FSMessage_Notification>;
using ConnectChannel = Channel<std::monostate>;

// What a client is made with; the defaults are the production values.
struct WSSettings {
  std::function<void()> notifyDisconnectFn;
  Clock* clock = &Clock::system();
  Clock::duration resTimeout = std::chrono::seconds(180);
  Clock::duration longResTimeout = std::chrono::seconds(360);
  Clock::duration reconnectTimeout = std::chrono::seconds(1);
  Clock::duration maxReconnectTimeout = std::chrono::seconds(60);
  Clock::duration retryTimeout = std::chrono::seconds(1);
  Clock::duration pingPeriod = std::chrono::seconds(120);
  Clock::duration readDeadline = std::chrono::seconds(360);
  // Replaces the dialler (tests count or fail dials with it).
  std::function<std::unique_ptr<connecterI>(std::unique_ptr<connecterI>)> wrapConnecter;
  bool allowPlainHTTPBlockAddresses = false;
  std::chrono::milliseconds uploadRetryStep{500};
};
using WSOption = std::function<void(WSSettings&)>;

WSOption WithNotifyDisconnect(std::function<void()> fn);
// Waits and time-outs run on this clock (tests pass a manual clock).
WSOption WithClock(Clock& clock);
// Test modes: direct block addresses may be plain http (the stand-in serves them so).
WSOption WithPlainHTTPBlockAddresses();
// Tests: shorter waits between block upload attempts.
WSOption WithUploadRetryStep(std::chrono::milliseconds step);

// The interface through which the rest of the drive client reaches the collection server.
// The typed operations join it as they are built on the engine. Clients are held by shared
// pointers, so that background work (an on-demand rewrap) can keep its client alive.
class CSClientI : public std::enable_shared_from_this<CSClientI> {
 public:
  virtual ~CSClientI() = default;
  virtual Status Ack(std::optional<std::uint64_t> notificationSeq, const std::string& topic) = 0;
  // Rewraps every key under the ACL node dirID (or one node of it) for its new maintainer keys
  // and uploads the changes; a partial success is an error whose detail is a
  // RewrapPartialSuccessError naming the nodes still stale.
  virtual Status BulkUploadRewrappedContentTree(const Context& ctx, collection::ProgressBar& bar,
                                                const collection::CollectionV2& collV2, const ID& dirID,
                                                const collection::ACLPermission& newMaintainerReaderKey,
                                                const std::string& trace,
                                                const RewrapContentTreeOptions& options) = 0;
  // Copies the directory dirID of a protocol-1 collection into newCollection, rekeyed for its
  // reader key, in phased BULK_UPDATE batches signed with its writer key; the first failure
  // is returned and batches already sent stay applied.
  virtual Status BulkUpdate(const ID& collID, const collection::IndexedSnapshot& snap,
                            const collection::PermissionRoleKey& originalReaderKey, const ID& dirID,
                            const collection::CollectionV1& newCollection, const std::string& dirName,
                            const std::vector<SnapshotRequestOption>& opts = {}) = 0;
  virtual ::collection::FSMessage Call(const ::collection::FSRequest& req, const SigningKeys& signingKeys,
                                       const std::vector<CallOption>& opts = {}) = 0;
  virtual Result<::collection::FSMessage> CallAndCheckStatus(const ::collection::FSRequest& req,
                                                             const SigningKeys& permissionKeys,
                                                             const std::vector<CallOption>& opts = {}) = 0;
  virtual ConnectChannel& ConnectCh() = 0;
  // Makes the directory dirID of a protocol-2 collection an ACL node under new keys, with the
  // old maintainer's grants carried over, then refreshes collV2's ACL tree and rewraps the
  // directory's content for the new keys.
  virtual Status ConvertNodeToACLNode(const Context& ctx, collection::ProgressBar& bar,
                                      collection::CollectionV2& collV2, const ID& maintainerID,
                                      const collection::ACLPermission& aclMaintainerKeys, const ID& dirID,
                                      const collection::Version& dirVer, const std::string& dirName,
                                      const std::string& dirNameKey, userkeys::UserKeySource& userKeysSource,
                                      const std::string& trace) = 0;
  virtual Status CreateDir(std::string_view collID, const PrivateKeyI* readKey, const SigningKeys& signKeys,
                           std::string_view parentID, std::string_view parentVer, std::string_view parentKey,
                           std::string_view directoryName, std::string_view dirID, std::string_view version,
                           std::string_view dirKey, const std::vector<CallOption>& opts = {}) = 0;
  virtual Result<::collection::FSMessage_File> CreateFile(std::string_view collID, const SigningKeys& signKeys,
                                                          std::string_view parentID, std::string_view parentKey,
                                                          std::string_view parentVer, std::string_view filename,
                                                          std::string_view fileID, std::string_view version,
                                                          const std::vector<std::string>& blockIDs,
                                                          std::string_view lastLocalFsUpdate,
                                                          const std::vector<CallOption>& opts = {}) = 0;
  virtual Status CreateLink(const ID& collID, const ID& linkedCollectionID, const collection::PermissionKeys& keys,
                            const ID& parentID, const collection::Version& parentVer, std::string_view parentKey,
                            std::string_view linkName, const ID& linkID, const collection::Version& version) = 0;
  // An ACL node directory decrypted with the keys its grants hold for the user.
  virtual Result<collection::ACLNode> DecryptACLNode(const ID& collID, const collection::PermissionKeys& ckeys,
                                                     const ::collection::FSMessage_Dir& dir) = 0;
  virtual Status Delete(const SigningKeys& signKeys, std::string_view collID, std::string_view eID,
                        std::string_view currentVersion) = 0;
  virtual Result<collection::IndexedSnapshot> DirSnapshot(collection::ProgressBar& bar, const ID& collID,
                                                          const ID& dirID, const collection::SnapshotSeqCursor& cursor,
                                                          const collection::PermissionKeys& keys, bool includeDeleted,
                                                          bool allVersions, bool omitBlocks,
                                                          const std::vector<SnapshotRequestOption>& opts = {}) = 0;
  // Never fails itself: every failure comes out of the reader's first Read. The temporary
  // folder goes into tempParent, a folder of the file layer (empty: the system's temporary
  // folder); the reader's Name is then spelled in that folder's form.
  virtual std::unique_ptr<DataBlockReader> DownloadBlocks(const Context& ctx, std::string_view fileCollID,
                                                          std::string_view fileID,
                                                          const std::vector<::collection::FSMessage_Block>& blocks,
                                                          const collection::PermissionRoleKey& readerKeys,
                                                          std::string trace, collection::ProgressBar* bar,
                                                          int accessType, std::string_view tempParent = {}) = 0;
  virtual void DrainConnects() = 0;
  virtual void DrainNotifications() = 0;
  // The shared collections linked from a protocol-1 collection (the user's default one), by
  // linked collection id; a link whose path or name cannot be decrypted is logged and left out.
  virtual Result<std::map<std::string, collection::SharedCollection>> FetchActiveLinks(
      const collection::CollectionV1& coll) = 0;
  // The collection of either protocol version, with its keys.
  virtual Result<std::shared_ptr<collection::CollectionI>> FetchCollection(const ID& collID) = 0;
  virtual Result<std::shared_ptr<collection::CollectionI>> FetchCollectionWithKeys(
      const ID& collID, const collection::PermissionKeys& ckeys) = 0;
  // The user's default collection, created on first use when the server names none.
  virtual Result<std::shared_ptr<collection::CollectionV1>> FetchDefaultCollection() = 0;
  virtual Result<::collection::FSMessage_Dir> FetchDir(const ID& collID, const ID& dirID,
                                                      const std::optional<collection::PrivateKey>& readerKey,
                                                      bool includePath, bool includeDeleted) = 0;
  virtual Result<::collection::FSMessage_Dir> FetchDirV2(const ID& collID, const ID& dirID,
                                                        const std::optional<collection::PrivateKey>& accessKey,
                                                        bool includePath, bool includeDeleted, bool includeACL,
                                                        bool includeDeletedGrants) = 0;
  virtual Result<::collection::FSMessage_Dir> FetchDirWithoutEntriesV1(
      const ID& collID, const ID& dirID, const std::optional<collection::PrivateKey>& readerKey) = 0;
  virtual Result<::collection::FSMessage_Dir> FetchDirWithoutEntriesV2(
      const ID& collID, const ID& dirID, const std::optional<collection::PrivateKey>& accessKey) = 0;
  virtual Result<::collection::FSMessage_File> FetchFileV1(const ID& collID, const ID& fileID,
                                                          const collection::PermissionKeys& keys,
                                                          bool includeDeleted) = 0;
  virtual Result<::collection::FSMessage_File> FetchFileV2(const ID& collID, const ID& fileID,
                                                          const std::optional<collection::PrivateKey>& accessKey,
                                                          bool includeDeleted) = 0;
  virtual Result<::collection::FSMessage_File> FetchFileVersion(const ID& collID, const ID& fileID,
                                                               const SigningKeys& signKeys,
                                                               const collection::Version& fileVersion) = 0;
  virtual Result<::collection::FSMessage_Link> FetchLink(const ID& collID, const ID& linkID,
                                                        const collection::PermissionKeys& keys, bool includeDeleted,
                                                        const std::vector<CallOption>& opts = {}) = 0;
  // The keys and parent record that creating an entry under `parentID` takes.
  virtual Result<ParentAndKeys> FetchParentAndKeys(const ID& collID, const ID& parentID,
                                                   const CollCacheFn& getCollCache) = 0;
  // Every key of an ACL role of the node `maintainerID`, older ones from its key history.
  virtual Result<collection::PermissionRoleKey> GetACLRoleKeyHistory(
      const ID& collID, const std::optional<collection::PrivateKey>& accessKey, const ID& maintainerID,
      collection::ACLRole role, const collection::PrivateKey& latestRoleKey) = 0;
  virtual std::uint64_t GetAPIVersion() const = 0;
  virtual Result<collection::PermissionKeys> GetCollectionKeys(const ID& collID) = 0;
  virtual std::int64_t GetDefaultBlockSize() const = 0;
  virtual std::string GetDeviceID() const = 0;
  virtual std::int64_t GetMaxBulkUpdateActions() const = 0;
  // Every key of a collection role, older ones from its key history.
  virtual Result<collection::PermissionRoleKey> GetRoleKeyHistory(const ID& collID, ::collection::FSRole role,
                                                                  const collection::PrivateKey& latestRoleKey) = 0;
  // The collection's selective-sync rules and their revision; `seq` goes out as the request's.
  virtual Result<::collection::FSMessage_SyncRules> GetSyncRules(const ID& collID, const collection::PermissionKeys& keys,
                                                                 std::uint64_t seq) = 0;
  // The selective-sync tree's nodes and its revision.
  virtual Result<std::pair<std::vector<::collection::FSMessage_SyncTreeNode>, std::uint64_t>> GetSyncTree(
      const ID& collID, const collection::PermissionKeys& keys) = 0;
  virtual std::string GetUserID() const = 0;
  virtual std::shared_ptr<const PrivateKeyI> GetUserKey() const = 0;
  // Sends one GRANT of grantingRoles to the recipients (users by e-mail id, groups by UUID),
  // signed with the newest SHARER (protocol 1) or ACCESS (protocol 2) key.
  virtual Status Grant(const collection::PermissionKeys& keys, const ID& collID, const std::string& collName,
                       const std::vector<collection::SharedCollectionRecipient>& recipients,
                       const std::vector<::collection::FSRole>& grantingRoles, const std::string& expiration) = 0;
  virtual LockResult LockFile(std::string_view collID, std::string_view fileID, const SigningKeys& signKeys,
                              std::chrono::duration<double> canForceUnlock) = 0;
  // BulkUpdate, then MAKE_SHAREABLE of the old collection signed with its newest owner key; the
  // answer comes back whatever its status (CONFLICT: the directory changed after snap).
  virtual Result<::collection::FSMessage> MakeShareable(const ::collection::FSMessage_Dir* fromDir, const ID& linkID,
                                                        const collection::Version& linkVersion, const ID& collID,
                                                        const collection::IndexedSnapshot& snap,
                                                        const collection::PermissionKeys& originalKeys,
                                                        const ID& dirID, const collection::CollectionV1& newCollection,
                                                        const std::string& dirName,
                                                        const std::vector<SnapshotRequestOption>& opts = {}) = 0;
  virtual Status MoveID(const collection::CollectionI& coll, const ID& parentID, const ID& eID,
                        const std::string& eName, const collection::Version& eVer, ::collection::FSType fstype,
                        const ID& newParentID, const collection::Version& newVer) = 0;
  virtual NotificationChannel& NotifyCh() = 0;
  // The whole answer.
  virtual Result<::collection::FSMessage> Rename(const SigningKeys& permissionKeys, std::string_view collID,
                                                 std::string_view eID, std::string_view currentVersion,
                                                 std::string_view parentKey, std::string_view parentID,
                                                 std::string_view parentVersion, std::string_view newName,
                                                 std::string_view newVer) = 0;
  virtual Status RenameID(const collection::CollectionI& coll, const ID& parentID, const ID& eID,
                          const collection::Version& eVer, ::collection::FSType fstype, const std::string& newName,
                          const collection::Version& newVer) = 0;
  // Renames a collection: the new name sealed for the newest reader (protocol 1) or access
  // (protocol 2) key. The record passed in is not changed.
  virtual Status SetCollectionAttributes(const collection::CollectionI& coll, std::string_view newName) = 0;
  // Grants the log-viewer role to the organisation's admin group, signed with the owner key;
  // succeeds without a request when the organisation has no admin group.
  virtual Status ShareLogKeyToAdminGroup(const collection::PrivateKey& ownerKey,
                                         const collection::PrivateKey& logViewerKey, const std::string& collName,
                                         const ID& collID) = 0;
  virtual Result<collection::IndexedSnapshot> Snapshot(const ID& collID, const collection::SnapshotSeqCursor& cursor,
                                                       const collection::PermissionKeys& keys, bool includeDeleted,
                                                       bool allVersions, bool omitBlocks) = 0;
  // nullptr when the answer carried no page.
  virtual Result<std::shared_ptr<::collection::FSMessage_Snapshot>> SnapshotPageDefaultLimit(
      const ID& collID, const std::optional<ID>& dirID, const collection::SnapshotSeqCursor& cursor,
      const collection::PermissionKeys& keys, bool includeDeleted, bool allVersions, bool omitBlocks,
      const std::vector<SnapshotRequestOption>& opts = {}) = 0;
  virtual void Stop() = 0;
  virtual bool Stopped() const = 0;
  virtual Status StreamBlocksToSkyfold(const Context& ctx, std::string_view collID, std::string_view fileID,
                                       std::string_view fileVersion,
                                       const std::vector<::collection::FSMessage_Block>& blocks,
                                       const collection::PermissionRoleKey& readerKeys, std::string trace,
                                       int accessType, BlockStreamer& streamer) = 0;
  virtual Result<collection::IndexedSnapshot> Subscribe(const ID& collID, const collection::SnapshotSeqCursor& cursor,
                                                        const collection::PermissionKeys& keys, bool includeDeleted,
                                                        bool allVersions, bool omitBlocks) = 0;
  virtual Status SubscribeAll() = 0;
  virtual LockResult UnlockFile(std::string_view collID, std::string_view fileID, const SigningKeys& signKeys) = 0;
  virtual Result<::collection::FSMessage_File> UpdateFile(std::string_view collID, const SigningKeys& signKeys,
                                                          std::string_view fileID, std::string_view oldVersion,
                                                          std::string_view newVer,
                                                          const std::vector<std::string>& blockIDs,
                                                          std::string_view lastLocalFsUpdate,
                                                          const std::vector<CallOption>& opts = {}) = 0;
  // Replaces the collection's sync rules. Accepting a share sends them without collection
  // signatures (respondShare); otherwise they are signed with the collection's read keys.
  virtual Status UpdateSyncRules(const ID& collID, const std::vector<::collection::SyncRule>& syncRules,
                                 bool respondShare) = 0;
  // Uses up cancel: once ranges are being uploaded it is cancelled when the upload ends, with no
  // cause after the last block and with the block's failure as cause on a block failure.
  virtual Result<std::vector<std::string>> UploadFileBlocks(const Cancellable& cancel, std::string_view collID,
                                                            const PrivateKeyI& readKey, const SigningKeys& signKeys,
                                                            const fsutil::Readable& f, std::int64_t size,
                                                            std::int64_t blockSize, std::string_view trace,
                                                            collection::ProgressBar* bar,
                                                            const std::vector<CallOption>& opts = {}) = 0;
  // A file of at most blockSize bytes: its block stored, then the file created naming it, the
  // create signed through runAside while the block is on the wire (here after it, when runAside
  // is empty or refuses). `stored` receives the block ids once they are stored, so that a caller
  // whose create was refused still has them. A `beforeCreate` that fails, run once the block is
  // stored, keeps the create from being sent and is the outcome. Uses up cancel as
  // UploadFileBlocks does.
  virtual Result<::collection::FSMessage_File> CreateFileWithItsBlock(
      const Cancellable& cancel, std::string_view collID, const PrivateKeyI& readKey, const SigningKeys& signKeys,
      const fsutil::Readable& f, std::int64_t size, std::int64_t blockSize, std::string_view trace,
      collection::ProgressBar* bar, const NewFile& file, std::vector<std::string>& stored,
      const RunAside& runAside, const std::function<Status()>& beforeCreate = {}) = 0;
  // CreateFileWithItsBlock in two halves, for a caller that makes its next file ready while an
  // earlier one waits for its answers: the first reads, encrypts and signs the block and signs
  // the create, sending nothing (the create through runAside beside the block, here after it
  // when runAside is empty or refuses); the second sends them as CreateFileWithItsBlock does,
  // and uses up cancel as it does.
  virtual Result<std::shared_ptr<SignedFileWithItsBlock>> SignFileWithItsBlock(
      std::string_view collID, const PrivateKeyI& readKey, const SigningKeys& signKeys, const fsutil::Readable& f,
      std::int64_t size, std::int64_t blockSize, std::string_view trace, const NewFile& file,
      const RunAside& runAside = {}) = 0;
  virtual Result<::collection::FSMessage_File> SendFileWithItsBlock(const Cancellable& cancel,
                                                                    SignedFileWithItsBlock& file,
                                                                    const SigningKeys& signKeys,
                                                                    collection::ProgressBar* bar,
                                                                    std::vector<std::string>& stored) = 0;
};

class Client final : public CSClientI {
 public:
  struct State;
  explicit Client(std::shared_ptr<State> state);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Status Ack(std::optional<std::uint64_t> notificationSeq, const std::string& topic) override;
  Status BulkUploadRewrappedContentTree(const Context& ctx, collection::ProgressBar& bar,
                                        const collection::CollectionV2& collV2, const ID& dirID,
                                        const collection::ACLPermission& newMaintainerReaderKey,
                                        const std::string& trace, const RewrapContentTreeOptions& options) override;
  Status BulkUpdate(const ID& collID, const collection::IndexedSnapshot& snap,
                    const collection::PermissionRoleKey& originalReaderKey, const ID& dirID,
                    const collection::CollectionV1& newCollection, const std::string& dirName,
                    const std::vector<SnapshotRequestOption>& opts = {}) override;
  ::collection::FSMessage Call(const ::collection::FSRequest& req, const SigningKeys& signingKeys,
                               const std::vector<CallOption>& opts = {}) override;
  // Call with the request lent instead of copied, for requests that carry a block. Signing may
  // fill its id field; that is undone before this returns, so the request can be sent again.
  ::collection::FSMessage CallLent(::collection::FSRequest& req, const SigningKeys& signingKeys,
                                   const std::vector<CallOption>& opts = {});
  // CallLent in two halves, for a caller that signs its next request while an earlier one waits
  // for its answer. The request must stay as it was signed until SendSigned returns.
  struct SignedCall {
    std::optional<signedRequest> envelope;  // empty when signing failed
    bool hadID = false;                     // whether the request's id field was set before signing
    std::optional<Error> signError;         // why signing failed
  };
  SignedCall SignCall(::collection::FSRequest& req, const SigningKeys& signingKeys,
                      const std::vector<CallOption>& opts = {});
  ::collection::FSMessage SendSigned(::collection::FSRequest& req, SignedCall call, const SigningKeys& signingKeys,
                                     const std::vector<CallOption>& opts = {});
  Result<::collection::FSMessage> CallAndCheckStatus(const ::collection::FSRequest& req,
                                                     const SigningKeys& permissionKeys,
                                                     const std::vector<CallOption>& opts = {}) override;
  // The second half of CallAndCheckStatus, for a request signed with SignCall.
  Result<::collection::FSMessage> SendSignedAndCheckStatus(::collection::FSRequest& req, SignedCall call,
                                                           const SigningKeys& permissionKeys,
                                                           const std::vector<CallOption>& opts = {});
  ConnectChannel& ConnectCh() override;
  Status ConvertNodeToACLNode(const Context& ctx, collection::ProgressBar& bar, collection::CollectionV2& collV2,
                              const ID& maintainerID, const collection::ACLPermission& aclMaintainerKeys,
                              const ID& dirID, const collection::Version& dirVer, const std::string& dirName,
                              const std::string& dirNameKey, userkeys::UserKeySource& userKeysSource,
                              const std::string& trace) override;
  Status CreateDir(std::string_view collID, const PrivateKeyI* readKey, const SigningKeys& signKeys,
                   std::string_view parentID, std::string_view parentVer, std::string_view parentKey,
                   std::string_view directoryName, std::string_view dirID, std::string_view version,
                   std::string_view dirKey, const std::vector<CallOption>& opts = {}) override;
  Result<::collection::FSMessage_File> CreateFile(std::string_view collID, const SigningKeys& signKeys,
                                                  std::string_view parentID, std::string_view parentKey,
                                                  std::string_view parentVer, std::string_view filename,
                                                  std::string_view fileID, std::string_view version,
                                                  const std::vector<std::string>& blockIDs,
                                                  std::string_view lastLocalFsUpdate,
                                                  const std::vector<CallOption>& opts = {}) override;
  Status CreateLink(const ID& collID, const ID& linkedCollectionID, const collection::PermissionKeys& keys,
                    const ID& parentID, const collection::Version& parentVer, std::string_view parentKey,
                    std::string_view linkName, const ID& linkID, const collection::Version& version) override;
  Result<collection::ACLNode> DecryptACLNode(const ID& collID, const collection::PermissionKeys& ckeys,
                                             const ::collection::FSMessage_Dir& dir) override;
  Status Delete(const SigningKeys& signKeys, std::string_view collID, std::string_view eID,
                std::string_view currentVersion) override;
  Result<collection::IndexedSnapshot> DirSnapshot(collection::ProgressBar& bar, const ID& collID, const ID& dirID,
                                                  const collection::SnapshotSeqCursor& cursor,
                                                  const collection::PermissionKeys& keys, bool includeDeleted,
                                                  bool allVersions, bool omitBlocks,
                                                  const std::vector<SnapshotRequestOption>& opts = {}) override;
  std::unique_ptr<DataBlockReader> DownloadBlocks(const Context& ctx, std::string_view fileCollID,
                                                  std::string_view fileID,
                                                  const std::vector<::collection::FSMessage_Block>& blocks,
                                                  const collection::PermissionRoleKey& readerKeys, std::string trace,
                                                  collection::ProgressBar* bar, int accessType,
                                                  std::string_view tempParent = {}) override;
  void DrainConnects() override;
  void DrainNotifications() override;
  Result<std::map<std::string, collection::SharedCollection>> FetchActiveLinks(
      const collection::CollectionV1& coll) override;
  Result<std::shared_ptr<collection::CollectionI>> FetchCollection(const ID& collID) override;
  Result<std::shared_ptr<collection::CollectionI>> FetchCollectionWithKeys(
      const ID& collID, const collection::PermissionKeys& ckeys) override;
  Result<std::shared_ptr<collection::CollectionV1>> FetchDefaultCollection() override;
  Result<::collection::FSMessage_Dir> FetchDir(const ID& collID, const ID& dirID,
                                              const std::optional<collection::PrivateKey>& readerKey,
                                              bool includePath, bool includeDeleted) override;
  Result<::collection::FSMessage_Dir> FetchDirV2(const ID& collID, const ID& dirID,
                                                const std::optional<collection::PrivateKey>& accessKey,
                                                bool includePath, bool includeDeleted, bool includeACL,
                                                bool includeDeletedGrants) override;
  Result<::collection::FSMessage_Dir> FetchDirWithoutEntriesV1(
      const ID& collID, const ID& dirID, const std::optional<collection::PrivateKey>& readerKey) override;
  Result<::collection::FSMessage_Dir> FetchDirWithoutEntriesV2(
      const ID& collID, const ID& dirID, const std::optional<collection::PrivateKey>& accessKey) override;
  Result<::collection::FSMessage_File> FetchFileV1(const ID& collID, const ID& fileID,
                                                  const collection::PermissionKeys& keys,
                                                  bool includeDeleted) override;
  Result<::collection::FSMessage_File> FetchFileV2(const ID& collID, const ID& fileID,
                                                  const std::optional<collection::PrivateKey>& accessKey,
                                                  bool includeDeleted) override;
  Result<::collection::FSMessage_File> FetchFileVersion(const ID& collID, const ID& fileID,
                                                       const SigningKeys& signKeys,
                                                       const collection::Version& fileVersion) override;
  Result<::collection::FSMessage_Link> FetchLink(const ID& collID, const ID& linkID,
                                                const collection::PermissionKeys& keys, bool includeDeleted,
                                                const std::vector<CallOption>& opts = {}) override;
  Result<ParentAndKeys> FetchParentAndKeys(const ID& collID, const ID& parentID,
                                           const CollCacheFn& getCollCache) override;
  Result<collection::PermissionRoleKey> GetACLRoleKeyHistory(const ID& collID,
                                                             const std::optional<collection::PrivateKey>& accessKey,
                                                             const ID& maintainerID, collection::ACLRole role,
                                                             const collection::PrivateKey& latestRoleKey) override;
  std::uint64_t GetAPIVersion() const override;
  Result<collection::PermissionKeys> GetCollectionKeys(const ID& collID) override;
  std::int64_t GetDefaultBlockSize() const override;
  std::string GetDeviceID() const override;
  std::int64_t GetMaxBulkUpdateActions() const override;
  Result<collection::PermissionRoleKey> GetRoleKeyHistory(const ID& collID, ::collection::FSRole role,
                                                          const collection::PrivateKey& latestRoleKey) override;
  Result<::collection::FSMessage_SyncRules> GetSyncRules(const ID& collID, const collection::PermissionKeys& keys,
                                                         std::uint64_t seq) override;
  Result<std::pair<std::vector<::collection::FSMessage_SyncTreeNode>, std::uint64_t>> GetSyncTree(
      const ID& collID, const collection::PermissionKeys& keys) override;
  std::string GetUserID() const override;
  std::shared_ptr<const PrivateKeyI> GetUserKey() const override;
  Status Grant(const collection::PermissionKeys& keys, const ID& collID, const std::string& collName,
               const std::vector<collection::SharedCollectionRecipient>& recipients,
               const std::vector<::collection::FSRole>& grantingRoles, const std::string& expiration) override;
  LockResult LockFile(std::string_view collID, std::string_view fileID, const SigningKeys& signKeys,
                      std::chrono::duration<double> canForceUnlock) override;
  Result<::collection::FSMessage> MakeShareable(const ::collection::FSMessage_Dir* fromDir, const ID& linkID,
                                                const collection::Version& linkVersion, const ID& collID,
                                                const collection::IndexedSnapshot& snap,
                                                const collection::PermissionKeys& originalKeys, const ID& dirID,
                                                const collection::CollectionV1& newCollection,
                                                const std::string& dirName,
                                                const std::vector<SnapshotRequestOption>& opts = {}) override;
  Status MoveID(const collection::CollectionI& coll, const ID& parentID, const ID& eID, const std::string& eName,
                const collection::Version& eVer, ::collection::FSType fstype, const ID& newParentID,
                const collection::Version& newVer) override;
  NotificationChannel& NotifyCh() override;
  Result<::collection::FSMessage> Rename(const SigningKeys& permissionKeys, std::string_view collID,
                                         std::string_view eID, std::string_view currentVersion,
                                         std::string_view parentKey, std::string_view parentID,
                                         std::string_view parentVersion, std::string_view newName,
                                         std::string_view newVer) override;
  Status RenameID(const collection::CollectionI& coll, const ID& parentID, const ID& eID,
                  const collection::Version& eVer, ::collection::FSType fstype, const std::string& newName,
                  const collection::Version& newVer) override;
  Status SetCollectionAttributes(const collection::CollectionI& coll, std::string_view newName) override;
  Status ShareLogKeyToAdminGroup(const collection::PrivateKey& ownerKey, const collection::PrivateKey& logViewerKey,
                                 const std::string& collName, const ID& collID) override;
  Result<collection::IndexedSnapshot> Snapshot(const ID& collID, const collection::SnapshotSeqCursor& cursor,
                                               const collection::PermissionKeys& keys, bool includeDeleted,
                                               bool allVersions, bool omitBlocks) override;
  Result<std::shared_ptr<::collection::FSMessage_Snapshot>> SnapshotPageDefaultLimit(
      const ID& collID, const std::optional<ID>& dirID, const collection::SnapshotSeqCursor& cursor,
      const collection::PermissionKeys& keys, bool includeDeleted, bool allVersions, bool omitBlocks,
      const std::vector<SnapshotRequestOption>& opts = {}) override;
  void Stop() override;
  bool Stopped() const override;
  Status StreamBlocksToSkyfold(const Context& ctx, std::string_view collID, std::string_view fileID,
                               std::string_view fileVersion, const std::vector<::collection::FSMessage_Block>& blocks,
                               const collection::PermissionRoleKey& readerKeys, std::string trace, int accessType,
                               BlockStreamer& streamer) override;
  Result<collection::IndexedSnapshot> Subscribe(const ID& collID, const collection::SnapshotSeqCursor& cursor,
                                                const collection::PermissionKeys& keys, bool includeDeleted,
                                                bool allVersions, bool omitBlocks) override;
  Status SubscribeAll() override;
  LockResult UnlockFile(std::string_view collID, std::string_view fileID, const SigningKeys& signKeys) override;
  Result<::collection::FSMessage_File> UpdateFile(std::string_view collID, const SigningKeys& signKeys,
                                                  std::string_view fileID, std::string_view oldVersion,
                                                  std::string_view newVer, const std::vector<std::string>& blockIDs,
                                                  std::string_view lastLocalFsUpdate,
                                                  const std::vector<CallOption>& opts = {}) override;
  Status UpdateSyncRules(const ID& collID, const std::vector<::collection::SyncRule>& syncRules,
                         bool respondShare) override;
  Result<std::vector<std::string>> UploadFileBlocks(const Cancellable& cancel, std::string_view collID,
                                                    const PrivateKeyI& readKey, const SigningKeys& signKeys,
                                                    const fsutil::Readable& f, std::int64_t size,
                                                    std::int64_t blockSize, std::string_view trace,
                                                    collection::ProgressBar* bar,
                                                    const std::vector<CallOption>& opts = {}) override;
  Result<::collection::FSMessage_File> CreateFileWithItsBlock(
      const Cancellable& cancel, std::string_view collID, const PrivateKeyI& readKey, const SigningKeys& signKeys,
      const fsutil::Readable& f, std::int64_t size, std::int64_t blockSize, std::string_view trace,
      collection::ProgressBar* bar, const NewFile& file, std::vector<std::string>& stored,
      const RunAside& runAside, const std::function<Status()>& beforeCreate = {}) override;
  Result<std::shared_ptr<SignedFileWithItsBlock>> SignFileWithItsBlock(
      std::string_view collID, const PrivateKeyI& readKey, const SigningKeys& signKeys, const fsutil::Readable& f,
      std::int64_t size, std::int64_t blockSize, std::string_view trace, const NewFile& file,
      const RunAside& runAside = {}) override;
  Result<::collection::FSMessage_File> SendFileWithItsBlock(const Cancellable& cancel, SignedFileWithItsBlock& file,
                                                            const SigningKeys& signKeys, collection::ProgressBar* bar,
                                                            std::vector<std::string>& stored) override;

  // ---- requests of Client alone, outside the interface, by name ----
  // The grant part of a GRANT, built without sending it; "Grant: don't have %v key" when keys
  // lack a granting role's key.
  Result<::collection::FSRequest_Grant> grantRequest(const collection::PermissionKeys& keys, const ID& collID,
                                                     const std::string& collName,
                                                     const std::vector<collection::SharedCollectionRecipient>& recipients,
                                                     const std::vector<::collection::FSRole>& grantingRoles,
                                                     const std::string& expiration);
  // The organisation's admin group; none when the server names none.
  Result<std::optional<::collection::FSMessage_AdminGroupInfo>> GetAdminGroup();
  // The shares offered to the user.
  Result<std::vector<::collection::FSMessage_Share>> FetchShares();
  // Accepts or refuses a share offered to the user.
  Status HandleShare(const ID& shareID, bool accept);
  // ConvertNodeToACLNode without the refresh and the rewrap: the attach request is the only
  // write, and collV2 is left as it was.
  Status ConvertNodeToACLNodeSkipRewrap(const Context& ctx, collection::ProgressBar& bar,
                                        collection::CollectionV2& collV2, const ID& maintainerID,
                                        const collection::ACLPermission& aclMaintainerKeys, const ID& dirID,
                                        const collection::Version& dirVer, const std::string& dirName,
                                        const std::string& dirNameKey, userkeys::UserKeySource& userKeysSource,
                                        const std::string& trace);
  // The users the old maintainer's grants name, as recipients of the same roles.
  Result<std::map<std::string, collection::SharedCollectionRecipient>> inheritParentACLNodeGrants(
      const collection::CollectionV2& collV2, const ID& maintainerID, userkeys::UserKeySource& userKeysSource);
  // Renames an ACL node with one UPDATE that also reseals the node's own name for its newest
  // READER key (nodeReadKey).
  Status RenameACLNode(const ID& collID, const ID& nodeID, const collection::Version& nodeVers,
                       const std::string& newName, const collection::Version& newVer,
                       const collection::PrivateKey& nodeReadKey, const SigningKeys& sigKeys,
                       const std::string& parentKey, const collection::Version& parentVers);
  // Creates a protocol-1 collection on the server, then shares its log-viewer key with the
  // organisation's admin group.
  Result<std::shared_ptr<collection::CollectionV1>> CreateCollection(const collection::InitCollectionI& initCollection);
  // Creates a protocol-2 collection with its root ACL node granting the user every ACL role,
  // then shares its log-viewer key with the organisation's admin group.
  Result<std::shared_ptr<collection::CollectionV2>> CreateCollectionV2(const collection::InitCollectionI& initCollection);
  Result<collection::IndexedSnapshot> DirSnapshotWithLimit(collection::ProgressBar& bar, const ID& collID,
                                                           const ID& dirID, const collection::SnapshotSeqCursor& cursor,
                                                           const collection::PermissionKeys& keys, bool includeDeleted,
                                                           bool allVersions, bool omitBlocks, std::uint64_t pageLimit,
                                                           const std::vector<SnapshotRequestOption>& opts = {});
  Status Expunge(const SigningKeys& signKeys, std::string_view collID, std::string_view eID,
                 std::string_view currentVersion);
  Result<::collection::FSMessage_LinkView> fetchActiveLinks(std::uint64_t seq, const ID& collID,
                                                           const collection::PermissionKeys& keys);
  // The key sets of every collection the user holds a role in (or only of those linked from
  // the default collection).
  Result<std::unordered_map<ID, collection::PermissionKeys>> FetchCollections(bool onlyIncludedActivelyLinkedCollection);
  Result<std::vector<::collection::FSMessage_User>> FetchCollectionUsers(
      const ID& collID, const std::optional<collection::PrivateKey>& aclViewerKey);
  // A protocol-2 collection: its attributes and its decrypted ACL tree.
  Result<std::shared_ptr<collection::CollectionI>> FetchCollectionV2(const ID& collID,
                                                                     const collection::PermissionKeys& ckeys);
  Result<std::vector<::collection::FSMessage_User>> FetchCollectionV2Users(
      const ID& collID, const std::optional<collection::PrivateKey>& ownerKey);
  Result<std::vector<::collection::FSMessage_DeletedEntry>> FetchDeletedEntries();
  // One page: the directory record with the page's entries, and the next page's cursor.
  Result<std::pair<::collection::FSMessage_Dir, FetchDirMetaData>> FetchDirPaginated(
      const ID& collID, const ID& dirID, const std::optional<collection::PrivateKey>& readerKey,
      const FetchDirParams& fetchDirParams, const std::vector<CallOption>& opts = {});
  Result<std::pair<::collection::FSMessage_Dir, FetchDirMetaData>> FetchDirV2Paginated(
      const ID& collID, const ID& dirID, const std::optional<collection::PrivateKey>& accessKey,
      const FetchDirParams& fetchDirParams, const std::vector<CallOption>& opts = {});
  Result<::collection::FSMessage_Dir> FetchDirV2WithLimit(const ID& collID, const ID& dirID,
                                                         const std::optional<collection::PrivateKey>& accessKey,
                                                         bool includePath, bool includeDeleted, bool includeACL,
                                                         bool includeDeletedGrants, std::int64_t limit);
  Result<::collection::FSMessage_Dir> FetchDirWithLimit(const ID& collID, const ID& dirID,
                                                       const std::optional<collection::PrivateKey>& readerKey,
                                                       bool includePath, bool includeDeleted, std::int64_t limit);
  // The file's block records in server order, read 100 at a time. The file's size bounds how
  // many the server may send (collection::ReadFileBlocks).
  Result<std::vector<::collection::FSMessage_Block>> FetchFileBlocks(const ID& collID, const ID& fileID,
                                                                      const collection::PermissionKeys& keys,
                                                                      std::uint64_t fileSize);
  // One LIST_LINKS page of the collection from the sequence, for callers that page themselves.
  Result<::collection::FSMessage_LinkView> FetchLinksPage(const collection::CollectionV1& coll, std::uint64_t seq);
  // The link records of `coll` that point at the linked collection, as the server sent them.
  Result<std::vector<::collection::FSMessage_Link>> FindLinks(const ID& linkedCollID,
                                                             const collection::CollectionV1& coll);
  // The collection's ACL tree decrypted, complete and checked, without or with deleted nodes.
  Result<collection::ACLTree> GetACLTree(const ID& collID, const collection::PermissionKeys& ckeys);
  Result<collection::ACLTree> GetACLTreeIncludeDeleted(const ID& collID, const collection::PermissionKeys& ckeys);
  // Several collections' logs, paged by the global index.
  Result<::collection::FSMessage_Logs> GetAllCollectionLogs(const std::vector<ID>& collectionIDs,
                                                            const std::string& startTime, const std::string& endTime,
                                                            std::uint64_t entries, std::uint64_t index, bool desc,
                                                            bool notificationsOnly);
  Result<collection::Attributes> GetCollectionAttributes(const ID& collID, const collection::PermissionKeys& ckeys);
  // One collection's log, paged by its own index; nothing is sent without the key.
  Result<::collection::FSMessage_Logs> GetCollectionLogs(const ID& collID,
                                                         const std::optional<collection::PrivateKey>& logViewerKey,
                                                         const std::string& startTime, const std::string& endTime,
                                                         std::uint64_t entries, std::uint64_t index, bool desc,
                                                         bool notificationsOnly);
  // The current version of a node (for a link, the collection it leads to).
  Result<EntityInfo> GetEntity(const ID& collID, const ID& eID, ::collection::FSType fstype,
                               const collection::PermissionKeys& keys, bool includeDeleted);
  // The key sets a group holds, opened with the group's key.
  Result<std::unordered_map<ID, collection::PermissionKeys>> GetGroupCKeys(const ID& groupID,
                                                                          const collection::PrivateKey& groupKey);
  // The private key of a group the user belongs to.
  Result<collection::PrivateKey> GetGroupKey(const ID& groupID);
  // The ACL tree as the server answers it.
  Result<::collection::FSMessage_ACLTree> GetRawACLTree(const ID& collID, const collection::PermissionKeys& ckeys,
                                                        bool includeDeleted);
  Result<collection::RootDirInfo> GetRootDirInfo(const ID& collID, const collection::PermissionKeys& keys);
  // The ids of the groups the user belongs to.
  Result<std::vector<ID>> Groups();
  // The stored versions of a file.
  Result<::collection::FSMessage_Snapshot> ListFileVersions(const ID& collID, const ID& fileID,
                                                           const SigningKeys& signKeys);
  Status Move(const SigningKeys& signKeys, std::string_view collID, std::string_view eID,
              std::string_view currentVersion, std::string_view currentName, std::string_view newParentKey,
              std::string_view newParentVersion, std::string_view newParentID, std::string_view newVer);
  // New keys for the roles, sealed for the recipients that keep access (less the demoted);
  // `rootDir` and `userKeysSource` are accepted for callers' sake and not used.
  Status RekeyCollectionRoleKey(const ID& collID, const collection::PermissionKeys& keys,
                                const collection::RootDirInfo* rootDir,
                                const std::vector<::collection::FSRole>& rolesToRekey,
                                const std::vector<collection::SharedCollectionRecipient>& currentRecipients,
                                userkeys::UserKeySource* userKeysSource,
                                const std::map<std::string, std::vector<::collection::FSRole>>& rolesToDemoteFromUsers);
  Status Restore(const SigningKeys& signKeys, std::string_view collID, std::string_view parentID,
                 std::string_view eID, std::string_view currentVersion);
  Status RestoreFileVersion(std::string_view collID, std::string_view fileID, const SigningKeys& signKeys,
                            std::string_view currentVersion, std::string_view restoreVersion);
  Result<std::shared_ptr<::collection::FSMessage_Snapshot>> SnapshotPage(
      const ID& collID, const std::optional<ID>& dirID, const collection::SnapshotSeqCursor& cursor,
      const collection::PermissionKeys& keys, bool includeDeleted, bool allVersions, bool omitBlocks,
      std::uint64_t pageLimit, const std::vector<SnapshotRequestOption>& opts = {});
  Result<collection::IndexedSnapshot> SnapshotWithLimit(const ID& collID, const collection::SnapshotSeqCursor& cursor,
                                                        const collection::PermissionKeys& keys, bool includeDeleted,
                                                        bool allVersions, bool omitBlocks, std::uint64_t pageLimit);
  Status SubscribeLogs(const ID& collID, const std::optional<collection::PrivateKey>& logViewerKey);
  // Turns a protocol-1 collection into a protocol-2 one in one request; coll's keys are
  // refreshed from the server, the rest of it is left as it was.
  Status UpgradeCollectionV1ToV2(collection::CollectionV1& coll, userkeys::UserKeySource& userKeysSource);

  // Offers one connect signal without waiting.
  void NotifyReconnect();
  // Cuts a reconnect wait short (or the next one, when none is in progress).
  void WakeWS();
  // Number of calls in progress, read to pick the least busy client of a pool.
  std::int32_t WaitingForResponse() const;
  const std::string& Trace() const;
  const csclientConfig& CsclientConfig() const;
  const BlockSettings& BlockTransferSettings() const;
  // The file key made ahead for this client's next small file.
  const std::shared_ptr<FileKeyAhead>& KeysAhead() const;
  const csConfigI& Config() const;

  // Sends an already signed envelope (the export client's path): no key refresh.
  ::collection::FSMessage writeMessage(const signedRequest& signedRequest, bool increaseRequestTimeout);

 private:
  Result<std::shared_ptr<collection::CollectionV1>> setupDefaultCollection();

  std::shared_ptr<State> s_;
};

// Makes a client and dials its first connection; never retries the dial itself.
Result<std::shared_ptr<Client>> NewWS(const csConfigI& config, const std::string& userID,
                                      std::shared_ptr<const PrivateKeyI> userKey,
                                      std::shared_ptr<DeviceKeyI> deviceKey, const std::vector<WSOption>& options = {});

// The error of a failed request: "requestID=<uuid>, errMsg=<server text>: (method=M, err=S)",
// whose innermost cause is the "(method=M, err=S)" part.
Error FormatWSRespErrorWithID(int method, int status, std::string_view requestID, std::string_view serverErrMsg);

}  // namespace zx::csclient
