#include "drive/filesync_daemon/webfetch/collections.hpp"

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/enums.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::webfetch {
namespace {

namespace pb = ::collection;

std::string b64url(const collection::ID& id) { return base64::encode(id.view(), base64::Variant::url); }

struct stopOnExit {
  csclient::Client& c;
  ~stopOnExit() { c.Stop(); }
};

}  // namespace

void to_json(nlohmann::json& j, const CreateResponse& r) {
  j = nlohmann::json{{"id", r.ID}, {"name", r.Name}, {"rootid", r.RootID}};
}

void to_json(nlohmann::json& j, const collectionUser& u) {
  j = nlohmann::json{{"id", u.ID}, {"permissions", u.Permissions}, {"pending", u.Pending}};
}

void to_json(nlohmann::json& j, const CollectionListEntry& e) {
  j = nlohmann::json{{"id", e.ID},         {"rootid", e.RootID},       {"reader", e.Reader},
                     {"writer", e.Writer}, {"owner", e.Owner},         {"acl_viewer", e.Viewer},
                     {"sharer", e.Sharer}, {"log_viewer", e.LogViewer}, {"uid", e.UID},
                     {"subscribed", e.Subscribed}, {"name", e.Name}, {"sharedwith", e.SharedWith}};
}

Result<CreateResponse> CreateCollection(const csclient::csConfigI& config, const std::string& userID,
                                        std::shared_ptr<const collection::PrivateKeyI> userKey,
                                        std::shared_ptr<collection::DeviceKeyI> deviceKey,
                                        std::uint64_t protocolVersion, const std::string& name) {
  auto ws = csclient::NewWS(config, userID, userKey, std::move(deviceKey));
  if (!ws) return fail(ws.error());
  stopOnExit stop{**ws};
  auto init = collection::NewInitCollection(*userKey, name, protocolVersion, userID);
  if (!init) return fail(init.error());
  switch (protocolVersion) {
    case 1: {
      auto made = (*ws)->CreateCollection(**init);
      if (!made) return fail(made.error());
      return CreateResponse{b64url((*made)->ID), name, (*made)->RootDirInfo ? b64url((*made)->RootDirInfo->ID) : ""};
    }
    case 2: {
      auto made = (*ws)->CreateCollectionV2(**init);
      if (!made) return fail(made.error());
      return CreateResponse{b64url((*made)->Attributes.ID), name, ""};
    }
    default: return fail(csclient::ErrInvalidProtocolVersion);
  }
}

Result<std::vector<CollectionListEntry>> FetchUserCollections(const csclient::csConfigI& config,
                                                              const std::string& userID,
                                                              std::shared_ptr<const collection::PrivateKeyI> userKey,
                                                              std::shared_ptr<collection::DeviceKeyI> deviceKey,
                                                              const SubscriptionChecker& subscriptions) {
  auto ws = csclient::NewWS(config, userID, std::move(userKey), std::move(deviceKey));
  if (!ws) return fail(ws.error());
  stopOnExit stop{**ws};
  auto colls = (*ws)->FetchCollections(false);
  if (!colls) return fail(colls.error());
  auto log = logging::UserField(userID);
  std::vector<CollectionListEntry> out;
  for (const auto& [id, keys] : *colls) {
    CollectionListEntry e;
    e.ID = b64url(id);
    auto has = [&](int role) {
      const auto* m = keys.RoleKeys(role);
      return m != nullptr && !m->empty();
    };
    e.Reader = has(pb::READER);
    e.Writer = has(pb::WRITER);
    e.Owner = has(pb::OWNER);
    e.Viewer = has(pb::ACL_VIEWER);
    e.Sharer = has(pb::SHARER);
    e.LogViewer = has(pb::LOG_VIEWER);
    e.UID = userID;
    auto root = (*ws)->GetRootDirInfo(id, keys);
    if (!root) {
      log.WithField("err", root.error()).Warn("FetchUserCollections.GetRootDirInfo");
      continue;
    }
    e.RootID = b64url(root->ID);
    e.Name = root->Name;
    if (e.Viewer) {
      auto users = (*ws)->FetchCollectionUsers(id, keys.ACLViewerKey(-1));
      if (!users) {
        log.WithField("err", users.error()).Warn("FetchUserCollections.FetchCollectionUsers");
        continue;
      }
      for (const auto& u : *users) {
        collectionUser cu;
        cu.ID = u.user_id();
        for (int r : u.roles()) cu.Permissions.push_back(collection::EnumText(pb::FSRole_descriptor(), r));
        cu.Pending = u.pending();
        e.SharedWith.push_back(std::move(cu));
      }
    }
    e.Subscribed = subscriptions.IsSubscribedTo(id);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace zx::webfetch
