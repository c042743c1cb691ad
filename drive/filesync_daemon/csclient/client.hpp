#pragma once

// One signed WebSocket connection to the collection server for one user and device: requests
// are signed, sent and matched to their answers by request id; an upkeep task reads, pings and
// reconnects; server notifications and connection signals go to two channels.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/collection/permission_keys.hpp"
#include "drive/filesync_daemon/csclient/config.hpp"
#include "drive/filesync_daemon/csclient/envelope.hpp"
#include "drive/filesync_daemon/csclient/keys.hpp"
#include "drive/filesync_daemon/csclient/read_params.hpp"

namespace collection {
class FSRequest;
class FSMessage;
class FSMessage_Dir;
class FSMessage_File;
class FSMessage_Link;
class FSMessage_Notification;
class FSMessage_Snapshot;
class FSMessage_SyncTreeNode;
enum FSType : int;
}  // namespace collection

namespace zx::csclient {

class connecterI;

struct callOptions {
  ID requestID;
};
using CallOption = std::function<void(callOptions&)>;
// Sends the request under a caller-chosen request id.
CallOption WithRequestID(const ID& requestID);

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
};
using WSOption = std::function<void(WSSettings&)>;

WSOption WithNotifyDisconnect(std::function<void()> fn);
// Waits and time-outs run on this clock (tests pass a manual clock).
WSOption WithClock(Clock& clock);

// The interface through which the rest of the drive client reaches the collection server.
// The typed operations join it as they are built on the engine.
class CSClientI {
 public:
  virtual ~CSClientI() = default;
  virtual Status Ack(std::optional<std::uint64_t> notificationSeq, const std::string& topic) = 0;
  virtual ::collection::FSMessage Call(const ::collection::FSRequest& req, const SigningKeys& signingKeys,
                                       const std::vector<CallOption>& opts = {}) = 0;
  virtual Result<::collection::FSMessage> CallAndCheckStatus(const ::collection::FSRequest& req,
                                                             const SigningKeys& permissionKeys,
                                                             const std::vector<CallOption>& opts = {}) = 0;
  virtual ConnectChannel& ConnectCh() = 0;
  virtual Status CreateLink(const ID& collID, const ID& linkedCollectionID, const collection::PermissionKeys& keys,
                            const ID& parentID, const collection::Version& parentVer, std::string_view parentKey,
                            std::string_view linkName, const ID& linkID, const collection::Version& version) = 0;
  virtual void DrainConnects() = 0;
  virtual void DrainNotifications() = 0;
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
  virtual std::uint64_t GetAPIVersion() const = 0;
  virtual std::int64_t GetDefaultBlockSize() const = 0;
  virtual std::string GetDeviceID() const = 0;
  virtual std::int64_t GetMaxBulkUpdateActions() const = 0;
  // The selective-sync tree's nodes and its revision.
  virtual Result<std::pair<std::vector<::collection::FSMessage_SyncTreeNode>, std::uint64_t>> GetSyncTree(
      const ID& collID, const collection::PermissionKeys& keys) = 0;
  virtual std::string GetUserID() const = 0;
  virtual std::shared_ptr<const PrivateKeyI> GetUserKey() const = 0;
  virtual NotificationChannel& NotifyCh() = 0;
  virtual void Stop() = 0;
  virtual bool Stopped() const = 0;
};

class Client final : public CSClientI {
 public:
  struct State;
  explicit Client(std::shared_ptr<State> state);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Status Ack(std::optional<std::uint64_t> notificationSeq, const std::string& topic) override;
  ::collection::FSMessage Call(const ::collection::FSRequest& req, const SigningKeys& signingKeys,
                               const std::vector<CallOption>& opts = {}) override;
  Result<::collection::FSMessage> CallAndCheckStatus(const ::collection::FSRequest& req,
                                                     const SigningKeys& permissionKeys,
                                                     const std::vector<CallOption>& opts = {}) override;
  ConnectChannel& ConnectCh() override;
  Status CreateLink(const ID& collID, const ID& linkedCollectionID, const collection::PermissionKeys& keys,
                    const ID& parentID, const collection::Version& parentVer, std::string_view parentKey,
                    std::string_view linkName, const ID& linkID, const collection::Version& version) override;
  void DrainConnects() override;
  void DrainNotifications() override;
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
  std::uint64_t GetAPIVersion() const override;
  std::int64_t GetDefaultBlockSize() const override;
  std::string GetDeviceID() const override;
  std::int64_t GetMaxBulkUpdateActions() const override;
  Result<std::pair<std::vector<::collection::FSMessage_SyncTreeNode>, std::uint64_t>> GetSyncTree(
      const ID& collID, const collection::PermissionKeys& keys) override;
  std::string GetUserID() const override;
  std::shared_ptr<const PrivateKeyI> GetUserKey() const override;
  NotificationChannel& NotifyCh() override;
  void Stop() override;
  bool Stopped() const override;

  // Reads that only this client offers (defined beside the interface's reads).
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
  // The current version of a node (for a link, the collection it leads to).
  Result<EntityInfo> GetEntity(const ID& collID, const ID& eID, ::collection::FSType fstype,
                               const collection::PermissionKeys& keys, bool includeDeleted);
  // The ids of the groups the user belongs to.
  Result<std::vector<ID>> Groups();
  // The stored versions of a file.
  Result<::collection::FSMessage_Snapshot> ListFileVersions(const ID& collID, const ID& fileID,
                                                           const SigningKeys& signKeys);

  // Offers one connect signal without waiting.
  void NotifyReconnect();
  // Cuts a reconnect wait short (or the next one, when none is in progress).
  void WakeWS();
  // Number of calls in progress, read to pick the least busy client of a pool.
  std::int32_t WaitingForResponse() const;
  const std::string& Trace() const;
  const csclientConfig& CsclientConfig() const;

  // Sends an already signed envelope (the export client's path): no key refresh.
  ::collection::FSMessage writeMessage(const signedRequest& signedRequest, bool increaseRequestTimeout);

 private:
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
