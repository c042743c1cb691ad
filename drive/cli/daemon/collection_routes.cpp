// The collections a user has and reaches, one collection's roles and users, the links into
// shared collections, the share invitations and the trash.

#include <nlohmann/json.hpp>

#include "drive/cli/daemon/handlers.hpp"
#include "drive/cli/daemon/params.hpp"
#include "drive/cli/daemon/route_support.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/csclient/config.hpp"
#include "drive/filesync_daemon/webfetch/collection_info.hpp"
#include "drive/filesync_daemon/webfetch/collections.hpp"
#include "drive/filesync_daemon/webfetch/links.hpp"
#include "drive/filesync_daemon/webfetch/lookups.hpp"
#include "drive/filesync_daemon/webfetch/shares.hpp"
#include "drive/filesync_daemon/webfetch/trash.hpp"

namespace zx::daemon {
namespace {

// The syncer manager tells which collections the sync engine follows.
class managerSubscriptions final : public webfetch::SubscriptionChecker {
 public:
  // Keeps a reference only, so the manager must outlive the checker. The listing handler ensures
  // this by holding the manager in a local declared earlier.
  explicit managerSubscriptions(cached::SyncManagerI& manager) : manager_(manager) {}
  bool IsSubscribedTo(const collection::ID& collID) const override { return manager_.IsSubscribedTo(collID); }

 private:
  cached::SyncManagerI& manager_;
};

}  // namespace

// Lists with the user's keys and the configuration directly, and needs the sync manager only to
// mark which collections are subscribed.
HandlerResult listCollectionsHandler(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  // Stops here when the user has no sync manager to offer, because without it the subscribed flag
  // could not be filled in.
  auto manager = getUserSyncManager(env.UserStore(), *uid);
  if (!manager) return asIs(manager.error());
  auto keys = keysOf(env, *uid);
  if (!keys) return std::unexpected(keys.error());
  csclient::CSConfig settings(env.Config());
  const managerSubscriptions subscriptions(**manager);
  auto list = webfetch::FetchUserCollections(settings, *uid, keys->userKey, keys->deviceKey, subscriptions);
  if (!list) return asIs(list.error());
  // The plain JSON type sorts object keys by name. Writing it out and parsing it as ordered JSON
  // changes only the type, so the keys stay in that sorted order.
  return jsonResponse(nlohmann::ordered_json::parse(nlohmann::json(*list).dump()));
}

HandlerResult listSharedCollectionsHandler(Request& r, Env& env) {
  auto u = readUser(r, env);
  if (!u) return std::unexpected(u.error());
  auto list = webfetch::FetchSharedCollections(*u->user, false);
  if (!list) return asIs(list.error());
  auto out = nlohmann::ordered_json::array();
  // Each item writes its own JSON text, and parsing it as ordered JSON keeps the keys in the order
  // the item chose. Starting from an array makes an empty list come out as [] and not null.
  for (const auto& c : *list) out.push_back(nlohmann::ordered_json::parse(c.MarshalJSON()));
  return jsonResponse(out);
}

HandlerResult fetchCollectionInfoHandler(Request& r, Env& env) {
  // The ids come back in the order of the names asked for, so with one name the value is at index
  // 0. A failure already carries its response.
  auto u = readUserWithIDs(r, env, {"collid"});
  if (!u) return std::unexpected(u.error());
  return jsonOf(webfetch::FetchCollectionInfo(*u->user, u->ids[0]));
}

HandlerResult fetchLinkInfoHandler(Request& r, Env& env) {
  auto u = readUserWithIDs(r, env, {"linkid"});
  if (!u) return std::unexpected(u.error());
  // Resolves the link to the collection it leads to, and then answers exactly as the collection
  // route would for that collection.
  auto collID = webfetch::FetchLinkedCollectionID(*u->user, {}, u->ids[0]);
  if (!collID) return asIs(collID.error());
  return jsonOf(webfetch::FetchCollectionInfo(*u->user, *collID));
}

HandlerResult findLinksHandler(Request& r, Env& env) {
  auto u = readUserWithIDs(r, env, {"linked_collid"});
  if (!u) return std::unexpected(u.error());
  // Takes the id of the shared collection and looks for the link that leads to it, the opposite
  // direction to the link info route.
  return jsonOf(webfetch::FetchLinks(*u->user, u->ids[0]));
}

HandlerResult listLinksHandler(Request& r, Env& env) {
  auto u = readUser(r, env);
  if (!u) return std::unexpected(u.error());
  // A missing or unreadable cursor counts as 0, which starts from the beginning, so a bad value
  // gives the first page and not an error.
  const auto seq = extractInt(r, "next_seq").value_or(0);
  return jsonOf(webfetch::ListLinks(*u->user, static_cast<std::uint64_t>(seq)));
}

HandlerResult listSharesHandler(Request& r, Env& env) {
  auto u = readUser(r, env);
  if (!u) return std::unexpected(u.error());
  auto shares = webfetch::ListShares(*u->user);
  if (!shares) return asIs(shares.error());
  // Built as ordered JSON, so the fields appear in the order in which they are written and not
  // sorted by name.
  return jsonResponse(nlohmann::ordered_json(*shares));
}

HandlerResult listTrashCollectionsHandler(Request& r, Env& env) {
  auto u = readUser(r, env);
  if (!u) return std::unexpected(u.error());
  return jsonOf(webfetch::FetchDeletedEntities(*u->user));
}

}  // namespace zx::daemon
