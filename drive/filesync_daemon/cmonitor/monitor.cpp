#include <mutex>
#include <shared_mutex>

#include "drive/filesync_daemon/cmonitor/signals.hpp"
#include "drive/filesync_daemon/cmonitor/state.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"

namespace zx::cmonitor {

namespace {

// Clears a mark on every way out of a call that set it.
struct Unmark {
  scheduledCollections& set;
  ID id;
  ~Unmark() { set.remove(id); }
};

}  // namespace

CollectionsMonitor::State::State(const Context& userContext, std::string root, std::string temp,
                                 std::shared_ptr<const collection::CollectionV1> defaultColl,
                                 std::shared_ptr<csclient::Client> userWS, std::shared_ptr<csclient::Client> groupWS,
                                 const ID& adminGroup)
    : stopper(with_cancel(userContext)),
      defaultCollection(std::move(defaultColl)),
      ws(std::move(userWS)),
      gws(std::move(groupWS)),
      adminGroupID(adminGroup),
      userRoot(std::move(root)),
      tempDir(std::move(temp)),
      userID(ws->GetUserID()) {}

// The relays use the signal inboxes, which go before the task group does.
CollectionsMonitor::State::~State() { stop(); }

void CollectionsMonitor::State::start() {
  tasks.Spawn("cmon-user-coll", [this] { userCollections.listenOnNewCollectionChan(); });
  tasks.Spawn("cmon-group-coll", [this] { groupCollections.listenOnNewCollectionChan(); });
  // Tracked before anything is fetched, so that it is served even when the server is away.
  if (defaultCollection) userCollections.updateCollection(std::make_shared<collection::CollectionV1>(*defaultCollection));

  // No retry here: the user loop's first connect signal brings a full refresh.
  auto keys = ws->FetchCollections(true);
  if (keys) {
    for (auto& [id, set] : *keys)
      cachedCollectionKeys.emplace(id, std::make_shared<const collection::PermissionKeys>(std::move(set)));
  } else {
    log().WithError(keys.error()).Warn("failed to fetch cached collection keys during CollectionsMonitor initialization");
  }

  userSignals = std::make_unique<ConnectionSignals>(*ws, ctx(), tasks, "cmon-user");
  groupSignals = std::make_unique<ConnectionSignals>(*gws, ctx(), tasks, "cmon-group");
  tasks.Spawn("cmon-user-loop", [this] { monitor(); });
  tasks.Spawn("cmon-group-loop", [this] { monitorGroupWS(); });
}

void CollectionsMonitor::State::stop() {
  if (stopped.exchange(true)) return;
  stopper.cancel();
  // Stopped connections also end the requests that loads and loops are waiting on.
  ws->Stop();
  gws->Stop();
  userCollections.newCollectionChan.close();
  groupCollections.newCollectionChan.close();
  tasks.Join();
}

Result<CollectionPtr> CollectionsMonitor::State::fetchCollection(const ID& id) {
  // Held across the request, so that a key swap waits for the fetches that use the old keys.
  std::shared_lock lock(keysMu);
  Result<std::shared_ptr<collection::CollectionI>> fetched = fail("no fetch");
  if (auto it = cachedCollectionKeys.find(id); it != cachedCollectionKeys.end()) {
    log().WithField("collID", id.UUID()).Info("Fetching collection with cached keys");
    fetched = ws->FetchCollectionWithKeys(id, *it->second);
  } else {
    fetched = ws->FetchCollection(id);
  }
  if (!fetched) return fail(fetched.error());
  return CollectionPtr(std::move(*fetched));
}

CollectionsMonitor::CollectionsMonitor(std::unique_ptr<State> state) : s_(std::move(state)) {}

CollectionsMonitor::~CollectionsMonitor() { Stop(); }

void CollectionsMonitor::Stop() { s_->stop(); }

Result<CollectionPtr> CollectionsMonitor::Collection(const ID& id) {
  if (auto tracked = s_->userCollections.get(id)) return tracked;
  auto& scheduled = s_->userCollections.scheduledColls;
  // The load or call that holds the mark stores its own result.
  if (!scheduled.add(id)) return s_->fetchCollection(id);
  Unmark unmark{scheduled, id};
  s_->log().WithField("collID", id.UUID()).Debug("Collection not found in cache, fetching from server");
  auto fetched = s_->fetchCollection(id);
  if (!fetched) return fail(fetched.error());
  s_->userCollections.updateCollection(*fetched);
  return fetched;
}

Status CollectionsMonitor::RefreshCollection(const ID& id) {
  auto& scheduled = s_->userCollections.scheduledColls;
  if (!scheduled.add(id)) return {};
  Unmark unmark{scheduled, id};
  auto fetched = s_->fetchCollection(id);
  if (!fetched) return fail(fetched.error());
  s_->userCollections.updateCollection(std::move(*fetched));
  return {};
}

void CollectionsMonitor::UpdateCollection(CollectionPtr collection) {
  s_->userCollections.updateCollection(std::move(collection));
}

CollectionMap CollectionsMonitor::Collections() const { return s_->userCollections.getCollections(); }

CollectionMap CollectionsMonitor::GroupCollections() const { return s_->groupCollections.getCollections(); }

CollectionMap CollectionsMonitor::FetchedCachedCollection(bool admin) const {
  return admin ? GroupCollections() : Collections();
}

ID CollectionsMonitor::DefaultCollectionID() const {
  return s_->defaultCollection ? s_->defaultCollection->ID : ID{};
}

std::unique_ptr<CollectionsMonitor> NewCollectionsMonitor(const Context& stopper, std::string userRoot,
                                                          std::string tempDir,
                                                          std::shared_ptr<const collection::CollectionV1> defaultCollection,
                                                          std::shared_ptr<csclient::Client> ws,
                                                          std::shared_ptr<csclient::Client> gws,
                                                          const ID& adminGroupID) {
  auto state = std::make_unique<CollectionsMonitor::State>(stopper, std::move(userRoot), std::move(tempDir),
                                                           std::move(defaultCollection), std::move(ws),
                                                           std::move(gws), adminGroupID);
  state->start();
  return std::make_unique<CollectionsMonitor>(std::move(state));
}

}  // namespace zx::cmonitor
