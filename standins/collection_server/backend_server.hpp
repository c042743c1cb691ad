#pragma once

// The stand-in collection server's HTTP interface for per-user operations: global sync,
// devices and device-key expiry, the per-user key/value store, the sync-map migration and,
// in test deployments only, the account routes that make test users. Every per-user request
// must carry the device and user signatures of its path, method and body; a request that does
// not verify is refused before any route sees it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "standins/collection_server/key_directory.hpp"
#include "standins/tls/tls_front.hpp"

namespace collection {
class FSMessage_Notification;
}  // namespace collection

namespace zx::collserver {

struct BackendOptions {
  std::uint16_t port = 0;  // 0 picks a free loopback port
  // The routes of a test deployment, which a prod deployment has none of: the account routes
  // "/users" and "/test/users/secret", and the "/test/users/{user}/..." routes that push
  // notifications, set global sync, add devices and sync maps, and show acknowledgements and
  // connections, and "/test/stall".
  bool testRoutes = false;
  // The key version that the account-setup secret hands out.
  std::uint64_t testKeyVersion = 1;
  // With testRoutes: the open connections of a user on the WebSocket side, for
  // "GET /test/users/{user}/connections".
  std::function<std::size_t(const std::string& userID)> connectionsOf;
  // With testRoutes: pushes a notification to the user's subscribe-all connections and gives
  // how many it reached, for the "/test/users/{user}/..." notification routes.
  std::function<std::size_t(const std::string& userID, const ::collection::FSMessage_Notification&)> notifyUser;
  // With testRoutes: the highest acknowledged sequence of a user by topic, for
  // "GET /test/users/{user}/acks".
  std::function<std::map<std::string, std::uint64_t>(const std::string& userID)> acksOf;
  // Called after each request that changed what this side keeps (SaveState's record), on the
  // thread that served it, before it is answered; a failure is answered 500.
  std::function<Status()> stateChanged;
  // HTTPS with this certificate and private key (PEM files) when both are set.
  std::string tlsCertFile;
  std::string tlsKeyFile;
};

// One request as the stand-in saw it, with the outcome.
struct BackendExchange {
  std::string method;
  std::string path;  // percent-decoded, without the query
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int status = 0;
  std::string refusal;  // why a signed request was refused; empty when it verified
};

class BackendServer {
 public:
  struct Impl;

  // keys is shared with the WebSocket side so that both know the same users and devices.
  static Result<std::unique_ptr<BackendServer>> Start(std::shared_ptr<KeyDirectory> keys, BackendOptions options = {});
  ~BackendServer();
  BackendServer(const BackendServer&) = delete;
  BackendServer& operator=(const BackendServer&) = delete;

  void Stop();
  std::uint16_t Port() const;
  // "http://127.0.0.1:<port>", or "https://..." with TLS
  std::string URL() const;

  // Global sync of a user (on unless set).
  void SetGlobalSync(const std::string& userID, bool on);
  // Adds a device record (a JSON object) to a user's device list.
  void AddDevice(const std::string& userID, const std::string& deviceJSON);
  // Answers the next `times` verified requests of "<METHOD> <route>" (all when negative) with
  // this status and body, as in "GET /users/keyval".
  void ForceStatus(const std::string& methodAndRoute, int status, int times = -1, std::string body = "{}");

  // ---- observations ----
  std::vector<BackendExchange> Exchanges() const;
  // The stored value of a user's key, as written.
  std::optional<std::string> KeyVal(const std::string& userID, const std::string& key) const;
  void SetKeyVal(const std::string& userID, const std::string& key, std::string value);
  bool Migrated(const std::string& userID) const;
  void SetMigrated(const std::string& userID);
  // The body of the last account registration.
  std::string LastRegistration() const;

  // What this side keeps across restarts, as one JSON text: global sync, devices, the key-value
  // store, migrations, account claims and the user and device keys registered here (with their
  // expiries). Load puts a saved text back into a fresh server and its key directory.
  std::string SaveState() const;
  Status LoadState(const std::string& saved);

 private:
  explicit BackendServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zx::collserver
