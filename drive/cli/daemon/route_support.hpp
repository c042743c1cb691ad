#pragma once

// What the route handlers share: the two ways a failure leaves a handler, the user's services
// and its collection lookup.

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "drive/cli/daemon/frame.hpp"
#include "drive/filesync_daemon/collection/parse_entries.hpp"

namespace zx::cached {
class FilesyncUser;
class SyncManagerI;
}  // namespace zx::cached
namespace zx::csclient {
class Client;
}
namespace zx::collection {
class DeviceKeyI;
class PrivateKeyI;
}  // namespace zx::collection

namespace zx::daemon {

// A request error: answered 400 with the error's text.
inline std::unexpected<HandlerError> badRequest(const zx::Error& err) { return std::unexpected(HandlerError(RequestError(err))); }
// Any other error: its status follows from what it is.
inline std::unexpected<HandlerError> asIs(const zx::Error& err) { return std::unexpected(HandlerError(err)); }

// An operation's result as its JSON answer, its error as it is.
template <class T>
HandlerResult jsonOf(const Result<T>& result) {
  if (!result) return asIs(result.error());
  return jsonResponse(nlohmann::ordered_json(*result));
}

// "uid" (400), then its user (the store's errors as they are): how most routes begin.
struct requestUser {
  std::string uid;
  std::shared_ptr<cached::FilesyncUser> user;
};
std::expected<requestUser, HandlerError> readUser(Request& r, Env& env);

// "uid" and then the base64url ids of the fields, in order (400 each), then the user.
struct requestUserWithIDs : requestUser {
  std::vector<collection::ID> ids;
};
std::expected<requestUserWithIDs, HandlerError> readUserWithIDs(Request& r, Env& env,
                                                                std::initializer_list<std::string_view> idFields);

// The user's key and device key from the user-key source, for work on a client of its own;
// the device key's error as it is.
struct userKeys {
  std::shared_ptr<const collection::PrivateKeyI> userKey;
  std::shared_ptr<collection::DeviceKeyI> deviceKey;
};
std::expected<userKeys, HandlerError> keysOf(Env& env, std::string_view uid);

// The user's syncer manager; the lookup's errors unchanged.
Result<std::shared_ptr<cached::SyncManagerI>> getUserSyncManager(UserStoreI& userStore, std::string_view userID);

// Cuts short the reconnect wait of the user's pool client, so a browse finds it connected.
void wakeWSIfNotNil(const cached::FilesyncUser& user);

// The user's least busy pool client; "resource not initialized" (503) while the pool is empty.
Result<std::shared_ptr<csclient::Client>> poolClient(const cached::FilesyncUser& user);

// The user's collections, for work that may outlive the request (a job body): once the user
// is gone the lookup answers that the user is not initialised.
collection::GetCollFunc collectionsOf(const std::shared_ptr<cached::FilesyncUser>& user);

}  // namespace zx::daemon
