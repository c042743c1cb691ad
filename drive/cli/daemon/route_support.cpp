/*
 * Does the lookups that handlers need before their own work: the uid and ids from the request,
 * then the user from the store, then its keys, sync manager, client or collections. Bad request
 * fields leave through badRequest and failed lookups through asIs, while the helpers that give a
 * plain Result let the caller choose.
 */
#include "drive/cli/daemon/route_support.hpp"

#include <fmt/format.h>

#include "drive/cli/daemon/params.hpp"

#include "drive/filesync_daemon/cached/errors.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"

namespace zx::daemon {

std::expected<requestUser, HandlerError> readUser(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto user = env.UserStore().GetFilesyncUser(*uid);
  if (!user) return asIs(user.error());
  return requestUser{std::move(*uid), std::move(*user)};
}

std::expected<requestUserWithIDs, HandlerError> readUserWithIDs(Request& r, Env& env,
                                                                std::initializer_list<std::string_view> idFields) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  std::vector<collection::ID> ids;
  // The first bad field ends the request, so a returned ids matches idFields index by index. The
  // user is looked up last, and a bad id never reaches the store.
  for (auto field : idFields) {
    auto id = extractID(r, field);
    if (!id) return badRequest(id.error());
    ids.push_back(*id);
  }
  auto user = env.UserStore().GetFilesyncUser(*uid);
  if (!user) return asIs(user.error());
  return requestUserWithIDs{{std::move(*uid), std::move(*user)}, std::move(ids)};
}

std::expected<userKeys, HandlerError> keysOf(Env& env, std::string_view uid) {
  auto userKey = env.UKS().GetUserKey(uid, uid);
  // A missing key shows only as null, with no error to pass on, so the text is made here.
  if (!userKey) return asIs(Error(fmt::format("no key of user {}", uid)));
  auto deviceKey = env.UKS().GetUserDeviceKey(uid);
  if (!deviceKey) return asIs(deviceKey.error());
  return userKeys{std::move(userKey), std::move(*deviceKey)};
}

Result<std::shared_ptr<cached::SyncManagerI>> getUserSyncManager(UserStoreI& userStore, std::string_view userID) {
  auto user = userStore.GetFilesyncUser(userID);
  if (!user) return fail(user.error());
  return (*user)->SyncManager();
}

void wakeWSIfNotNil(const cached::FilesyncUser& user) {
  auto ws = user.WS();
  if (!ws) {
    // An empty pool is only logged here, whereas poolClient turns it into an error.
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
  // A strong pointer here would keep the user alive for as long as a job holds the function;
  // lock() holds it for one lookup only.
  return [weak = std::weak_ptr<cached::FilesyncUser>(user)](
             const collection::ID& id) -> Result<std::shared_ptr<const collection::CollectionI>> {
    auto u = weak.lock();
    if (!u) return fail(cached::ErrUserNotInitialized);
    return u->Collection(id);
  };
}

}  // namespace zx::daemon
