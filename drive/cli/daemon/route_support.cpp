#include "drive/cli/daemon/route_support.hpp"

#include "drive/filesync_daemon/cached/errors.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::daemon {

Result<std::shared_ptr<cached::SyncManagerI>> getUserSyncManager(UserStoreI& userStore, std::string_view userID) {
  auto user = userStore.GetFilesyncUser(userID);
  if (!user) return fail(user.error());
  return (*user)->SyncManager();
}

void wakeWSIfNotNil(const cached::FilesyncUser& user) {
  auto ws = user.WS();
  if (!ws) {
    logging::UserField(user.UID()).Error("Websocket is nil");
    return;
  }
  ws->WakeWS();
}

Result<std::shared_ptr<csclient::Client>> poolClient(const cached::FilesyncUser& user) {
  auto ws = user.WS();
  if (!ws) return fail(cached::ErrNotInitialized);
  return ws;
}

collection::GetCollFunc collectionsOf(const std::shared_ptr<cached::FilesyncUser>& user) {
  return [weak = std::weak_ptr<cached::FilesyncUser>(user)](
             const collection::ID& id) -> Result<std::shared_ptr<const collection::CollectionI>> {
    auto u = weak.lock();
    if (!u) return fail(cached::ErrUserNotInitialized);
    return u->Collection(id);
  };
}

}  // namespace zx::daemon
