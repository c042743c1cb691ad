#pragma once

// What the route handlers share: the two ways a failure leaves a handler, the user's services
// and its collection lookup.

#include <expected>
#include <memory>
#include <string_view>

#include "drive/cli/daemon/frame.hpp"
#include "drive/filesync_daemon/collection/parse_entries.hpp"

namespace zx::cached {
class FilesyncUser;
class SyncManagerI;
}  // namespace zx::cached
namespace zx::csclient {
class Client;
}

namespace zx::daemon {

// A request error: answered 400 with the error's text.
inline std::unexpected<HandlerError> badRequest(const zx::Error& err) { return std::unexpected(HandlerError(RequestError(err))); }
// Any other error: its status follows from what it is.
inline std::unexpected<HandlerError> asIs(const zx::Error& err) { return std::unexpected(HandlerError(err)); }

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
