// The version-1 manager's construction and start: the user root's tag file, the active links
// and their roots, the tracker and the watcher, the default collection's syncer first, the
// linked ones while sync is allowed, subscribe-all and both loops.

#include <fmt/format.h>

#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/csclient/backend_http.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/config.hpp"
#include "drive/filesync_daemon/cryptorequest/cryptorequest.hpp"
#include "drive/filesync_daemon/filesync/sync_map_migration.hpp"
#include "drive/filesync_daemon/filesync/syncer.hpp"
#include "drive/filesync_daemon/filesync/syncer_manager.hpp"
#include "drive/filesync_daemon/syncstatetracker/syncstatetracker.hpp"
#include "drive/filesync_daemon/util/random.hpp"
#include "platform/fs/fs.hpp"

namespace zx::filesync {

namespace {

// The user's settings as a connection reads them.
class connectionConfig final : public csclient::csConfigI {
 public:
  // Takes a share of the settings, so a connection may go on reading them after the caller has
  // dropped its own. Nothing is cached here: each getter asks the settings again, so the answer is
  // as current as they are.
  explicit connectionConfig(std::shared_ptr<const SyncConfig> c) : c_(std::move(c)) {}
  std::string BackendHTTPAddress() const override { return c_->BackendHTTPAddress(); }
  std::string BackendWSAddress() const override { return c_->BackendWSAddress(); }
  std::string CryptoAddress() const override { return c_->CryptoAddress(); }
  const util::ModuleConfigMapI& ModuleConfigMap() const override { return c_->ModuleConfigMap(); }
  std::vector<util::Proxies> Proxies() const override { return c_->Proxies(); }
  // The only member that does more than forward: the settings supply just the crypto address, and
  // the location itself is requested for the given user. Unlike its neighbours it can therefore
  // fail, and it hands that failure on.
  Result<std::string> FetchCertifiPatchLocation(const std::string& userID) const override {
    return cryptorequest::FetchCertifiPatchLocation(c_->CryptoAddress(), userID);
  }

 private:
  std::shared_ptr<const SyncConfig> c_;
};

// The user's settings as the entry-state tracker reads them.
class trackingConfig final : public syncstatetracker::StateTrackingConfig {
 public:
  // Shares ownership for the same reason as the connection's adapter: the tracker receives this
  // object at construction and goes on using it while it polls.
  explicit trackingConfig(std::shared_ptr<const SyncConfig> c) : c_(std::move(c)) {}
  std::string GetUserID() const override { return c_->GetUserID(); }
  std::string GetUserRoot() const override { return c_->GetUserRoot(); }
  std::shared_ptr<const collection::CollectionV1> GetDefaultCollection() const override {
    return c_->GetDefaultCollection();
  }

 private:
  std::shared_ptr<const SyncConfig> c_;
};

}  // namespace

// Builds a manager that is wired up but not yet running its loops. Checks and requests that can
// fail come first, while there is no manager to take down, so they simply return. Once the tracker
// is loaded, a failure has to go through Stop() before it returns.
Result<std::shared_ptr<SyncerManager>> newSyncerManager(const SyncerManagerArgs& args) {
  const auto& config = *args.config;
  const std::string userID = config.GetUserID();
  const auto defaultColl = config.GetDefaultCollection();
  const std::string trace = fmt::format("new-syncer-manager-{}", util::RandString(5, userID));
  auto log = logging::UserField(userID).WithField("trace", trace);
  if (auto linked = newFSLink(config.GetUserRoot(), config.TempDir(), userID, config.GetUserRoot(), defaultColl->ID,
                              true, trace);
      !linked)
    return fail(linked.error());
  auto links = FetchAndUpdateActiveLinks(*args.ws, *defaultColl, userID);
  if (!links) return fail(links.error());
  auto tuning = getFilesyncConfig(config.ModuleConfigMap());
  if (!tuning) return fail(tuning.error());
  auto flags = util::GetFeatureFlagConfig(config.ModuleConfigMap());
  if (!flags) return fail(flags.error());
  // Has to come before the first use of the client just below; the migration at the end
  // dereferences the same pointer without checking again.
  if (!args.csHTTPClient) return fail("a syncer manager needs the backend client");
  auto globalSync = args.csHTTPClient->GetGlobalSync(userID);
  if (!globalSync) return fail(globalSync.error());
  log.WithField("globalSyncState", *globalSync).Info("");

  auto m = std::make_shared<SyncerManager>();
  m->version = 1;
  // The manager's life hangs on the caller's context, and m->ctx is what its syncers and loops are
  // given, so it must be set before any of them starts.
  m->life = with_cancel(args.ctx);
  m->ctx = m->life.ctx;
  m->config = args.config;
  m->csConfig = std::make_shared<connectionConfig>(args.config);
  m->csHTTPClient = args.csHTTPClient;
  m->ws = args.ws;
  // A link whose path or ID cannot be worked out is logged and left out, so one bad link does not
  // keep the user's other collections from starting. The roots stored here are the ones
  // InitAndRunSyncerManager later loads syncers for.
  for (const auto& [text, link] : links->links) {
    auto root = collection::JoinLinkPath(link, config.GetUserRoot());
    auto collID = collection::Base64URLIDToID(link.ID);
    if (!root || !collID) {
      log.WithField("err", !root ? root.error() : collID.error()).Error("failed to place a linked collection");
      continue;
    }
    m->syncerRootPaths.Store(*root, *collID);
  }
  for (const auto& [collID, linkID] : links->linkIDs) m->activeCollIDToLinkIDs.Store(collID, linkID);
  m->tuning = *tuning;
  m->entryStateTracker = syncstatetracker::LoadStateTracker(std::make_shared<trackingConfig>(args.config),
                                                            tuning->syncStatusTrackerPollingPeriod);
  m->globalSyncState = *globalSync;
  m->watcherSettings = args.watcherSettings;
  // Only constructed here. Listening begins in InitAndRunSyncerManager when sync is allowed, or in
  // startWatcher() when the cloud lock changes later.
  m->watcher = std::make_unique<watcher::Watcher>(config.GetUserRoot(), std::make_shared<watcher::OutgoingQueue>(0),
                                                  std::make_shared<watcher::DebounceQueue>(0), userID,
                                                  args.watcherSettings);
  m->asyncJobGM = args.asyncJobGM;
  m->collectionsMonitor = args.collectionsMonitor;
  m->featureFlagConfig = *flags;
  m->updateCloudLockStatus = args.updateCloudLockStatus;
  if (auto migrated = migrateSyncMapsOnce(*args.csHTTPClient, *args.ws, *defaultColl); !migrated) {
    m->Stop();  // the tracker polls already
    return fail(migrated.error());
  }
  return m;
}

// The order of the steps matters: the default collection's syncer is loaded and selective sync
// resumed before any linked syncer starts, and the manager's loop comes last, when nothing can
// fail any more. A failure in newSyncerManager needs no abandon(), since that function cleans up
// after itself.
Result<std::shared_ptr<SyncerManager>> InitAndRunSyncerManager(const SyncerManagerArgs& args) {
  auto made = newSyncerManager(args);
  if (!made) return fail(made.error().wrap("failed to load a new syncer manager"));
  auto m = *made;
  const std::string userID = m->userID();
  const std::string userRoot = m->config->GetUserRoot();
  const ID defaultID = m->defaultCollID();
  const std::string trace = fmt::format("syncManagerStartSyncer-{}", "trace-default");
  // A start that fails leaves nothing running behind it.
  auto abandon = [&](Error err) {
    m->Stop();
    return fail(std::move(err));
  };
  // The default collection has no linker above it, so its ID is passed both as the linking and as
  // the loaded collection, with the user root as its root. The call is made inline, so a failure
  // ends the whole start.
  if (auto loaded = m->initiateSyncerLoad({m->ctx, defaultID, defaultID, userRoot, trace}, false, true); !loaded)
    return abandon(loaded.error().wrap("failed to load the default collection syncer"));
  logging::UserField(userID).WithField("trace", "trace-default").Info("sm has loaded the default collection syncer");
  if (auto resumed = m->resumeSelectiveSync(trace); !resumed) return abandon(resumed.error());

  // While sync is not allowed, neither linked syncers nor the watcher are started; only the
  // default syncer loaded above exists, and startCloudLocked() takes over.
  if (m->ShouldSync()) {
    for (const auto& [root, collID] : m->syncerRootPaths.Snapshot()) {
      // Each link loads in a task of its own, so with two links a slow or failing first one
      // neither delays nor prevents the second; the failure is only logged. The task holds a plain
      // pointer and does not keep the manager alive, so the manager must outlive it.
      m->go("sm-start-link", [m = m.get(), root, collID, userID] {
        const std::string t = fmt::format("syncManagerStartSyncer-{}", util::RandString(5, userID));
        if (auto loaded = m->initiateSyncerLoad({m->ctx, m->defaultCollID(), collID, root, t}, false, true); !loaded)
          logging::UserField(userID)
              .WithField("err", loaded.error())
              .WithField("collID", collID.UUID())
              .WithField("collRoot", root)
              .Error("unable to start a syncer");
      });
    }
    // The linked syncers may still be loading at this point, as nothing waits for their tasks. A
    // watcher that cannot start is fatal here, unlike a link that cannot load.
    if (auto started = m->watcher->StartListeningForChanges(); !started)
      return abandon(started.error().wrap("failed to start the fs watcher"));
  } else {
    m->startCloudLocked();
  }
  // Needed in both branches: a cloud-locked manager has to hear from the server too.
  if (auto subscribed = m->ws->SubscribeAll(); !subscribed)
    return abandon(subscribed.error().wrap("failed to subscribe all"));
  m->go("sm-run", [m = m.get()] { m->runSyncerManager(); });
  return m;
}

// The late counterpart of the watcher start above, for a lock that changes while the manager runs.
// The watching task is started only once listening has succeeded, so a failure leaves no task
// behind and the caller gets the error.
Status SyncerManager::startWatcher() {
  if (auto started = watcher->StartListeningForChanges(); !started) {
    logging::UserField(userID()).WithField("error", started.error()).Error("failed to start watcher in cloud lock change process");
    return fail(started.error().wrap("failed to start the fs watcher"));
  }
  go("sm-watch-root", [this] { watchSyncer("start watcher global sync"); });
  return {};
}

}  // namespace zx::filesync
