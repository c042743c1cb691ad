#include "drive/filesync_daemon/webfetch/collection_info.hpp"

#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/webfetch/role_names.hpp"
#include "proto/collections.pb.h"

namespace zx::webfetch {
namespace {

namespace pb = ::collection;
using collection::ID;
using Users = std::vector<pb::FSMessage_User>;

Result<Users> fetchUsers(csclient::Client& ws, const ID& collID, const collection::PermissionKeys& keys) {
  switch (keys.ProtocolVersion) {
    case 1: return ws.FetchCollectionUsers(collID, keys.ACLViewerKey(-1));
    case 2: return ws.FetchCollectionV2Users(collID, keys.OwnerKey(-1));
    default: return fail(collection::ErrInvalidProtocolVersion);
  }
}

CollectionUser userOf(const pb::FSMessage_User& u) {
  CollectionUser out;
  out.ID = u.user_id();
  if (u.roles_size() > 0) {
    out.Permissions.emplace();
    for (int r : u.roles()) out.Permissions->push_back(roleName(r, u.view_only()));
  }
  out.Pending = u.pending();
  out.Expiration = u.expiration_time();
  return out;
}

CollectionInfo infoOf(const ID& collID, const collection::PermissionKeys& keys) {
  CollectionInfo info;
  info.CollectionID = collID.URLEncode();
  info.Reader = keys.ReaderKey(-1).has_value();
  info.Writer = keys.WriterKey(-1).has_value();
  info.Owner = keys.OwnerKey(-1).has_value();
  info.ACLViewer = keys.ACLViewerKey(-1).has_value();
  info.Viewer = keys.ViewOnly;
  info.Sharer = keys.SharerKey(-1).has_value();
  info.LogViewer = keys.LogViewerKey(-1).has_value();
  info.Expiration = keys.Expiration;
  info.CollectionProtocolVersion = keys.ProtocolVersion;
  info.Access = keys.AccessKey(-1).has_value();
  return info;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const CollectionInfo& r) {
  auto users = nlohmann::ordered_json::array();
  for (const auto& u : r.SharedWith) {
    nlohmann::ordered_json perms = u.Permissions ? nlohmann::ordered_json(*u.Permissions) : nlohmann::ordered_json();
    users.push_back({{"id", u.ID}, {"permissions", std::move(perms)}, {"pending", u.Pending}, {"expiration", u.Expiration}});
  }
  j = nlohmann::ordered_json{{"collid", r.CollectionID},
                             {"reader", r.Reader},
                             {"writer", r.Writer},
                             {"owner", r.Owner},
                             {"acl_viewer", r.ACLViewer},
                             {"viewer", r.Viewer},
                             {"sharer", r.Sharer},
                             {"log_viewer", r.LogViewer},
                             {"subscribed", r.Subscribed},
                             {"sharedwith", std::move(users)},
                             {"expiration", r.Expiration},
                             {"coll_protocol_version", r.CollectionProtocolVersion},
                             {"access", r.Access}};
}

Result<CollectionInfo> FetchCollectionInfo(cached::FilesyncUser& user, const ID& collID) {
  auto coll = user.CollectionsMonitor().Collection(collID);
  if (!coll) return fail(coll.error());
  auto keys = (*coll)->GetKeys();
  if (!keys) return fail(csclient::ErrReaderKeyNil);
  auto users = fetchUsers(*user.WS(), collID, *keys);
  if (!users && users.error().is(csclient::ErrUnauthorizedCollAccess)) {
    // The keys may be older than the server's: take the collection afresh, for every later caller too.
    auto fresh = user.WS()->FetchCollection(collID);
    if (!fresh) {
      logging::UserField(user.UID()).WithField("error", fresh.error()).Warn("unable to update the collV1 key");
      return fail(fresh.error());
    }
    user.UpdateCollection(*fresh);
    keys = (*fresh)->GetKeys();
    if (!keys) return fail(csclient::ErrReaderKeyNil);
    users = fetchUsers(*user.WS(), collID, *keys);
  }
  if (!users && !users.error().is(csclient::ErrACLViewerKeyNil) && !users.error().is(csclient::ErrOwnerKeyNil)) {
    logging::UserField(user.UID()).WithField("error", users.error()).Warn("");
    return fail(users.error());
  }
  CollectionInfo info = infoOf(collID, *keys);
  if (users)
    for (const auto& u : *users) info.SharedWith.push_back(userOf(u));
  return info;
}

}  // namespace zx::webfetch
