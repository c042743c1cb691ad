#pragma once

// The collection server's HTTP interface for per-user operations that are not about one
// collection: global sync, the user's devices, device-key expiry, the per-user key/value store
// with the device sync maps and the migration flag, the sync-map migration and test users.
// Every per-user request is signed in headers with the device key and the user key, and is
// tried through each proxy that the crypto service names for its URL, then directly.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/frame.hpp"
#include "drive/filesync_daemon/collection/user_key.hpp"
#include "drive/filesync_daemon/csclient/config.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/cryptorequest/cryptorequest.hpp"
#include "drive/filesync_daemon/util/mode.hpp"
#include "drive/filesync_daemon/util/proxies.hpp"

namespace zx::http {
class HTTPClient;
}  // namespace zx::http
namespace zx::httpclient {
using http::HTTPClient;
}  // namespace zx::httpclient

namespace zx::csclient {

inline constexpr std::string_view putRequest = "PUT";
inline constexpr std::string_view getRequest = "GET";
inline constexpr std::string_view postRequest = "POST";

// Test users exist only in test deployments; a prod client never makes one.
inline constexpr ErrorKind errTestUsersInProd{"test users are not available in prod"};

// The entry key of the sync maps' scope, lower-cased.
inline constexpr std::string_view syncMapScopeID = "79932802-f5d3-4e20-89df-a803c32b4abc";

// The package's JSON encoding: record members in declaration order (ordered_json), map members
// sorted by key, and "<", ">", "&", U+2028 and U+2029 escaped; invalid UTF-8 becomes U+FFFD.
std::string jsoniEncode(const nlohmann::ordered_json& value);

// A list of attempt errors as one log field.
std::string errsText(const std::vector<Error>& errs);

struct GlobalSyncResponse {
  bool Sync = false;
};

struct LockInfo {
  bool Deleted = false;
  bool Dirty = false;
  std::optional<std::string> LockByUserID;
  std::optional<std::string> LockByUserName;
  std::optional<std::string> LockTime;
  std::optional<std::string> LockUsingDevice;
};

// The server's device record.
struct DeviceInfo {
  std::string PublicKey;
  std::map<std::string, std::string> Metadata;
  std::optional<std::string> Role;
  std::optional<std::string> ClientVersion;
  std::string DeviceID;
  std::string Platform;
  std::string DeviceName;
  bool Dirty = false;
  std::optional<std::string> WrappedUserKey;
  std::optional<std::string> LastUpdate;
  ::zx::csclient::LockInfo LockInfo;
  bool IsActive = false;
  std::string LastAccessAttempt;
  std::string LastAccessSuccess;
  std::string ValidUntil;
};

void from_json(const nlohmann::json& j, LockInfo& v);
void from_json(const nlohmann::json& j, DeviceInfo& v);

struct UserWithKey {
  std::shared_ptr<const collection::PrivateKeyI> UserKey;
  std::shared_ptr<collection::DeviceKeyI> DeviceKey;
  cryptorequest::CryptoUser UserMetadata;
};

class BackendHTTPClientI {
 public:
  virtual ~BackendHTTPClientI() = default;
  virtual Status FixSyncMapV1(const std::map<std::string, bool>& syncMap, const std::string& deviceID) = 0;
  virtual Status ForceExpireDeviceKeys() = 0;
  virtual Result<bool> GetGlobalSync(const std::string& userID) = 0;
  virtual Result<bool> GetMigrationFlag() = 0;
  virtual Result<std::map<std::string, bool>> GetSyncMap(const std::string& deviceID) = 0;
  virtual Result<std::vector<DeviceInfo>> GetUsersDevicesKeys(const std::string& userID) = 0;
  virtual Status MigrateSyncMap(const std::string& userID) = 0;
  virtual Result<UserWithKey> NewTestUser(const std::string& userID, const std::string& displayName) = 0;
  virtual Status SetMigrationFlag(bool migrationFlag) = 0;
  virtual Status SetSyncMap(const std::map<std::string, bool>& syncMap) = 0;
};

// Asks the crypto service which proxies to use for a URL: (crypto address, URL, user id).
using ProxyFetcher =
    std::function<Result<std::vector<util::Proxies>>(std::string_view, std::string_view, std::string_view)>;
// The crypto service's proxy answer for the URL.
ProxyFetcher CryptoServiceProxies();

// Limits of one request agent: each connection (to the server or to a proxy) is dialled within
// dialTimeout and then has connectionDeadline for everything that follows.
struct AgentLimits {
  std::chrono::milliseconds dialTimeout{30000};
  std::chrono::milliseconds connectionDeadline{30000};
  // A CA bundle for the server's certificate; the system's when empty.
  std::string caFile;
};

using HeaderMap = std::map<std::string, std::string>;

struct HTTPAnswer {
  int status = 0;
  std::string body;
};

// An exchange: the answer when it completed (whatever its status), else the errors of each try.
struct RequestOutcome {
  std::optional<HTTPAnswer> answer;
  std::vector<Error> errs;
};

// Logs an answer of an unexpected status with its method and body.
void logFailedAnswer(const std::string& userID, const HTTPAnswer& answer, std::string_view method,
                     std::string_view message);

class backendHTTPClient final : public BackendHTTPClientI {
 public:
  // A signed client of one user.
  backendHTTPClient(const csConfigI& config, std::string userID,
                    std::shared_ptr<const collection::PrivateKeyI> userKey,
                    std::shared_ptr<const collection::DeviceKeyI> deviceKey, ProxyFetcher proxies,
                    AgentLimits limits = {});
  ~backendHTTPClient() override;

  // A client of the configuration alone, which serves only test-user provisioning; refused in
  // prod.
  static Result<std::unique_ptr<backendHTTPClient>> ForTestUsers(const csConfigI& config, const util::Mode& mode,
                                                                 AgentLimits limits = {});

  Status FixSyncMapV1(const std::map<std::string, bool>& syncMap, const std::string& deviceID) override;
  Status ForceExpireDeviceKeys() override;
  Result<bool> GetGlobalSync(const std::string& userID) override;
  Result<bool> GetMigrationFlag() override;
  Result<std::map<std::string, bool>> GetSyncMap(const std::string& deviceID) override;
  Result<std::vector<DeviceInfo>> GetUsersDevicesKeys(const std::string& userID) override;
  Status MigrateSyncMap(const std::string& userID) override;
  Result<UserWithKey> NewTestUser(const std::string& userID, const std::string& displayName) override;
  Status SetMigrationFlag(bool migrationFlag) override;
  Status SetSyncMap(const std::map<std::string, bool>& syncMap) override;

  // ---- the key/value store ----
  // The status (-1 when the request did not complete) and the error.
  std::pair<int, Status> WriteKeyValRequest(const std::string& key, const std::string& data);
  // An absent key reads as the empty value; any other failure is an error.
  Result<std::string> ReadRequest(const std::string& key);

  // ---- building blocks ----
  // The header map and the body text of a signed request.
  Result<std::pair<HeaderMap, std::string>> createReqBodyAndHeader(std::string_view method, std::string_view endpoint,
                                                                   const nlohmann::ordered_json* body) const;
  static Result<std::string> createURLWithParams(std::string_view server, std::string_view endpoint,
                                                 const std::map<std::string, std::string>& parameters);
  RequestOutcome requestWithProxies(std::string_view method, std::string_view server, std::string_view endpoint,
                                    const std::map<std::string, std::string>& parameters,
                                    const nlohmann::ordered_json* body) const;
  // One attempt through one proxy (empty: directly).
  RequestOutcome sendRequest(std::string_view method, const std::string& url, const HeaderMap& headers,
                             const std::string& proxy, const std::string& body) const;

 private:
  backendHTTPClient(const csConfigI& config, AgentLimits limits);
  std::string deviceIDText() const;
  // An unsigned request straight to the server: the test-user routes.
  RequestOutcome plainRequest(std::string_view method, std::string_view endpoint,
                              const std::map<std::string, std::string>& parameters,
                              const nlohmann::ordered_json* body) const;
  Status writeFamily(const std::string& key, const nlohmann::ordered_json& value, std::string_view message,
                     const std::string& deviceID);

  const csConfigI& config_;
  std::string userID_;
  std::shared_ptr<const collection::PrivateKeyI> userKey_;
  std::shared_ptr<const collection::DeviceKeyI> deviceKey_;
  ProxyFetcher proxies_;
  AgentLimits limits_;
  std::unique_ptr<httpclient::HTTPClient> http_;
};

}  // namespace zx::csclient
