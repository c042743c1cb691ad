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
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/permission_keys.hpp"
#include "drive/filesync_daemon/csclient/config.hpp"
#include "drive/filesync_daemon/csclient/envelope.hpp"
#include "drive/filesync_daemon/csclient/keys.hpp"

namespace collection {
class FSRequest;
class FSMessage;
class FSMessage_ACLTree;
class FSMessage_Dir;
class FSMessage_Notification;
class FSMessage_User;
}  // namespace collection

namespace zx::userkeys {
class UserKeySource;
}  // namespace zx::userkeys

namespace zx::csclient {

class connecterI;
class SharingI;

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
  virtual void DrainConnects() = 0;
  virtual void DrainNotifications() = 0;
  // The collection of either protocol version, with its keys.
  virtual Result<std::shared_ptr<collection::CollectionI>> FetchCollection(const ID& collID) = 0;
  virtual Result<std::shared_ptr<collection::CollectionI>> FetchCollectionWithKeys(
      const ID& collID, const collection::PermissionKeys& ckeys) = 0;
  // The user's default collection, created on first use when the server names none.
  virtual Result<std::shared_ptr<collection::CollectionV1>> FetchDefaultCollection() = 0;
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
  void DrainConnects() override;
  void DrainNotifications() override;
  Result<std::shared_ptr<collection::CollectionI>> FetchCollection(const ID& collID) override;
  Result<std::shared_ptr<collection::CollectionI>> FetchCollectionWithKeys(
      const ID& collID, const collection::PermissionKeys& ckeys) override;
  Result<std::shared_ptr<collection::CollectionV1>> FetchDefaultCollection() override;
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
  std::string GetUserID() const override;
  std::shared_ptr<const PrivateKeyI> GetUserKey() const override;
  NotificationChannel& NotifyCh() override;
  void Stop() override;
  bool Stopped() const override;

  // ---- typed operations outside the interface ----
  // The key sets a group holds, opened with the group's key.
  Result<std::unordered_map<ID, collection::PermissionKeys>> GetGroupCKeys(const ID& groupID,
                                                                          const collection::PrivateKey& groupKey);
  // The private key of a group the user belongs to.
  Result<collection::PrivateKey> GetGroupKey(const ID& groupID);
  // New keys for the roles, sealed for the recipients that keep access (less the demoted);
  // `rootDir` and `userKeysSource` are accepted for callers' sake and not used.
  Status RekeyCollectionRoleKey(const ID& collID, const collection::PermissionKeys& keys,
                                const collection::RootDirInfo* rootDir,
                                const std::vector<::collection::FSRole>& rolesToRekey,
                                const std::vector<collection::SharedCollectionRecipient>& currentRecipients,
                                userkeys::UserKeySource* userKeysSource,
                                const std::map<std::string, std::vector<::collection::FSRole>>& rolesToDemoteFromUsers);
  // Creates a protocol-1 collection on the server, then shares its log-viewer key with the
  // organisation's admin group.
  Result<std::shared_ptr<collection::CollectionV1>> CreateCollection(const collection::InitCollectionI& initCollection);
  // The key sets of every collection the user holds a role in (or only of those linked from
  // the default collection).
  Result<std::unordered_map<ID, collection::PermissionKeys>> FetchCollections(bool onlyIncludedActivelyLinkedCollection);
  Result<std::vector<::collection::FSMessage_User>> FetchCollectionUsers(
      const ID& collID, const std::optional<collection::PrivateKey>& aclViewerKey);
  Result<collection::RootDirInfo> GetRootDirInfo(const ID& collID, const collection::PermissionKeys& keys);
  // Turns a protocol-1 collection into a protocol-2 one in one request; coll's keys are
  // refreshed from the server, the rest of it is left as it was.
  Status UpgradeCollectionV1ToV2(collection::CollectionV1& coll, userkeys::UserKeySource& userKeysSource);

  // The sharing operations this client's collection code calls. Without them, creating a
  // collection fails (before anything is created) when the organisation has an admin group,
  // since its log-viewer key could not be shared.
  void SetSharing(std::shared_ptr<SharingI> sharing);
  std::shared_ptr<SharingI> Sharing() const;

  // Offers one connect signal without waiting.
  void NotifyReconnect();
  // Cuts a reconnect wait short (or the next one, when none is in progress).
  void WakeWS();
  // Number of calls in progress, read to pick the least busy client of a pool.
  std::int32_t WaitingForResponse() const;
  const std::string& Trace() const;
  const csclientConfig& CsclientConfig() const;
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
