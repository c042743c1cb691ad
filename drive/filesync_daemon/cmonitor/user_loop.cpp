// The user connection's side of the monitor: key refreshes on connects and on the server's
// grant, key and permission notifications, the update of tracked collections with new keys, and
// the loads of collections that are new or changed protocol version.

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/backoff.hpp"
#include "common/winpath.hpp"
#include "drive/filesync_daemon/cmonitor/signals.hpp"
#include "drive/filesync_daemon/cmonitor/state.hpp"
#include "drive/filesync_daemon/collection/entry.hpp"
#include "drive/filesync_daemon/collection/notifications.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/collections_v2.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/fsutil/fsutil.hpp"
#include "platform/fs/errors.hpp"

namespace zx::cmonitor {

namespace {

namespace pb = ::collection;
using Event = pb::FSMessage_Notification;
using collection::CollectionV1;
using collection::CollectionV2;
using collection::PermissionKeys;

constexpr auto kKeyRefreshStart = std::chrono::seconds(1);
constexpr auto kKeyRefreshCap = std::chrono::seconds(60);
constexpr auto kRootDirStart = std::chrono::seconds(1);
constexpr auto kRootDirCap = std::chrono::seconds(60);

bool refreshesKeys(int event) {
  switch (event) {
    case Event::GRANT:
    case Event::COLLECTION_KEY:
    case Event::WRAPPED_KEY:
    case Event::USER_KEY:
    case Event::OVERFLOW:
    case Event::PERMISSIONS:
    case Event::PERMISSIONS_LOST:
    case Event::NODE_GRANT:
    case Event::NODE_UNSHARE: return true;
    default: return false;
  }
}

std::shared_ptr<CollectionV1> newV1(const PermissionKeys& keys, const ID& id,
                                    std::shared_ptr<collection::RootDirInfo> root) {
  auto c = std::make_shared<CollectionV1>();
  c->Keys = std::make_shared<PermissionKeys>(keys);
  c->ID = id;
  c->RootDirInfo = std::move(root);
  return c;
}

// What a failed link creation may say in a log: the system's reason, never the path, whose
// last names are the link's and its folders' decrypted names.
Error linkFolderError(const Error& err) {
  auto code = platform::fs::SystemCode(err);
  std::string why = code ? std::string(platform::fs::SystemMessage(*code)) : "the folder or its tag file was not made";
  return Error(fmt::format("link folder: {}", why));
}

}  // namespace

void CollectionsMonitor::State::monitor() {
  while (true) {
    auto signal = userSignals->next();
    if (!signal) {
      log().Info("collection key cache monitor stopped");
      return;
    }
    if (std::holds_alternative<Connected>(*signal)) {
      log().Info("CollectionsMonitor connected");
      refreshCollectionKeys();
      continue;
    }
    handleUserNotification(std::get<Event>(*signal));
  }
}

void CollectionsMonitor::State::handleUserNotification(const Event& n) {
  if (refreshesKeys(collection::NotificationEvent(n))) refreshCollectionKeys();
  // A stopping monitor leaves the rest to the server's next delivery.
  if (ctx().done()) return;
  if (auto acked = ws->Ack(ackSeq(n), n.topic()); !acked) log().WithError(acked.error()).Error("failed to ack notification");
}

void CollectionsMonitor::State::refreshCollectionKeys() {
  Backoff backoff(kKeyRefreshStart, kKeyRefreshCap, ctx().clock());
  std::optional<KeySets> keys;
  while (!ctx().done()) {
    auto fetched = ws->FetchCollections(true);
    if (fetched) {
      keys = std::move(*fetched);
      break;
    }
    log().WithError(fetched.error()).Error("failed to call PERMISSIONS to refresh collection keys");
    (void)backoff.next_sleep(ctx());
  }
  if (!keys) {
    log().Info("context stopped. Stop refreshing collection keys");
    return;
  }

  std::unordered_map<ID, std::shared_ptr<const PermissionKeys>> cache;
  for (const auto& [id, set] : *keys) cache.emplace(id, std::make_shared<const PermissionKeys>(set));
  {
    std::unique_lock lock(keysMu);
    cachedCollectionKeys.swap(cache);
  }
  for (const auto& [id, coll] : userCollections.getCollections())
    if (!keys->contains(id)) userCollections.removeCollection(id);

  std::map<std::string, collection::SharedCollection> links;
  if (defaultCollection)
    if (auto active = ws->FetchActiveLinks(*defaultCollection)) links = std::move(*active);

  // Collections linked into the user's folders first: those are the ones the user sees.
  std::vector<const KeySets::value_type*> later;
  for (const auto& entry : *keys) {
    if (ctx().done()) return;
    if (links.contains(entry.first.URLEncode())) applyCollectionKeys(entry.second, entry.first);
    else later.push_back(&entry);
  }
  for (auto it = later.rbegin(); it != later.rend() && !ctx().done(); ++it) applyCollectionKeys((*it)->second, (*it)->first);
}

void CollectionsMonitor::State::applyCollectionKeys(const PermissionKeys& keys, const ID& id) {
  auto tracked = userCollections.get(id);
  if (!tracked || tracked->ProtocolVersion() != keys.ProtocolVersion) {
    scheduleLoad(keys, id);
    return;
  }
  CollectionPtr updated;
  if (const auto* v1 = collection::ToV1(*tracked)) {
    updated = newV1(keys, id, v1->RootDirInfo);
  } else if (const auto* v2 = collection::ToV2(*tracked)) {
    auto tree = ws->GetACLTree(id, keys);
    if (!tree) {
      log().WithField("collectionID", id.UUID()).WithError(tree.error()).Error("Failed to update the coll's acl tree");
      return;
    }
    auto c = std::make_shared<CollectionV2>();
    c->Attributes = v2->Attributes;
    c->Keys = std::make_shared<PermissionKeys>(keys);
    c->EffectiveRootDir = csclient::EffectiveRoot(*tree);
    c->ACLTree = std::move(*tree);
    updated = std::move(c);
  } else {
    scheduleLoad(keys, id);
    return;
  }
  userCollections.updateCollection(updated);
  if (tracked->IsViewOnly() && !updated->IsViewOnly()) restoreLinkFolder(id);
}

void CollectionsMonitor::State::restoreLinkFolder(const ID& id) {
  auto entry = log().WithField("collectionID", id.UUID());
  entry.Info("coll is no longer view only, so need to load it");
  auto links = defaultCollection ? ws->FetchActiveLinks(*defaultCollection)
                                 : Result<std::map<std::string, collection::SharedCollection>>(fail("no default collection"));
  if (!links) {
    entry.WithError(links.error()).Error("failed to fetch active links");
    return;
  }
  auto link = links->find(id.URLEncode());
  if (link == links->end()) {
    entry.Error("coll has no active link");
    return;
  }
  auto path = collection::JoinLinkPath(link->second, userRoot);
  // A link whose path does not start at the user's folder would land wherever the process runs.
  if (path && !winpath::has_prefix(*path, userRoot))
    path = fail(Error(collection::ErrUnsafeLinkPathName, "link path does not lie under the user root"));
  if (!path) {
    entry.WithError(path.error()).Error("failed to create a collection's link tag");
    return;
  }
  const bool isDefaultCollectionPath = *path == userRoot;
  const std::string trace = fmt::format("reload-collection-no-longer-view-only-{}", id.String());
  if (auto made = fsutil::createLink(*path, isDefaultCollectionPath, tempDir, userID, trace, id); !made)
    entry.WithError(linkFolderError(made.error())).Error("failed to create a collection's link tag");
}

void CollectionsMonitor::State::scheduleLoad(const PermissionKeys& keys, const ID& id) {
  auto& scheduled = userCollections.scheduledColls;
  if (!scheduled.add(id)) return;
  auto own = std::make_shared<const PermissionKeys>(keys);
  if (!tasks.Spawn("cmon-load", [this, own, id] { loadCollection(*own, id); })) scheduled.remove(id);
}

void CollectionsMonitor::State::loadCollection(const PermissionKeys& keys, const ID& id) {
  auto& scheduled = userCollections.scheduledColls;
  switch (keys.ProtocolVersion) {
    case 1:
      loadCollectionV1(keys, id);
      return;
    case 2: {
      auto coll = ws->FetchCollectionV2(id, keys);
      if (!coll) {
        log().WithField("err", coll.error()).WithField("collID", id.UUID()).Error("Failed to fetch the collV2");
        scheduled.remove(id);
        return;
      }
      (void)userCollections.newCollectionChan.send(std::move(*coll), ctx());
      return;
    }
    default:
      // Left marked, the collection would never be tracked and every lookup would go to the server.
      log().WithField("collID", id.UUID()).WithField("protocolVersion", keys.ProtocolVersion)
          .Warn("collection keys of an unknown protocol version, collection not loaded");
      scheduled.remove(id);
  }
}

void CollectionsMonitor::State::loadCollectionV1(const PermissionKeys& keys, const ID& id) {
  if (!keys.ReaderKey(-1)) {
    nlohmann::json collKeys{{"protocolVersion", keys.ProtocolVersion},
                            {"viewOnly", keys.ViewOnly},
                            {"expiration", keys.Expiration}};
    log().WithField("collID", id.UUID()).WithField("collKeys", collKeys.dump()).Debug("coll has no read key");
    (void)userCollections.newCollectionChan.send(newV1(keys, id, nullptr), ctx());
    return;
  }
  Backoff backoff(kRootDirStart, kRootDirCap, ctx().clock());
  while (!ctx().done()) {
    auto root = ws->GetRootDirInfo(id, keys);
    if (root) {
      auto coll = newV1(keys, id, std::make_shared<collection::RootDirInfo>(std::move(*root)));
      (void)userCollections.newCollectionChan.send(std::move(coll), ctx());
      return;
    }
    log().WithField("err", root.error()).WithField("collID", id.UUID()).Error("get collection's root dir failed");
    if (root.error().is(csclient::ErrUnauthorizedCollAccess)) {
      userCollections.scheduledColls.remove(id);
      return;
    }
    (void)backoff.next_sleep(ctx());
  }
  log().Info("context stopped. Stop loading collection");
}

}  // namespace zx::cmonitor
