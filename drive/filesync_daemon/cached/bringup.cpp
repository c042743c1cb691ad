// The bring-up of one user: folders, keys, the pool of server clients, the default collection,
// the settings record, the collections monitor, the async job manager with its pending jobs and
// the cloud-lock state; then the jobs-manager loader and the syncer-manager keep-alive.

#include <filesystem>

#include <fmt/format.h>
#include <utf8proc.h>

#include "common/utf8.hpp"
#include "drive/filesync_daemon/asyncjob/notification_pipe.hpp"
#include "drive/filesync_daemon/cached/errors.hpp"
#include "drive/filesync_daemon/cached/user_store.hpp"
#include "drive/filesync_daemon/csclient/backend_http.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/config.hpp"
#include "drive/filesync_daemon/csclient/share_acl_nodes.hpp"
#include "drive/filesync_daemon/ediscovery/jobs_manager.hpp"
#include "drive/filesync_daemon/fsutil/fsutil.hpp"
#include "drive/filesync_daemon/logging/hook.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/userroot.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/backoff.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "proto/async_job.pb.h"

namespace zx::cached {
namespace {

using namespace std::chrono_literals;
using ClientPtr = std::shared_ptr<csclient::Client>;

util::Backoff stepBackoff(Clock& clock) { return util::NewBackoff(1s, 60s, clock); }

// The server keeps the user's clients waiting while it is down: every wait watches the stop
// context, so a removed user or a stopped store ends the bring-up.
Result<ClientPtr> newWS(const csclient::csConfigI& config, const std::string& userID,
                        const std::shared_ptr<const collection::PrivateKeyI>& userKey,
                        const std::shared_ptr<collection::DeviceKeyI>& deviceKey, const logging::Entry& log,
                        const zx::Context& stop, const std::vector<csclient::WSOption>& options) {
  log.Debug("initUser: loading csclient");
  auto backoff = stepBackoff(stop.clock());
  while (true) {
    if (stop.done()) return fail(Error(kErrCanceled).wrap("initUser: loading csclient"));
    auto c = csclient::NewWS(config, userID, userKey, deviceKey, options);
    if (c) {
      log.Debug("initUser: loading csclient: done");
      return *c;
    }
    log.WithField("err", c.error()).Warn("");
    if (auto st = backoff.NextSleep(stop); !st) return fail(st.error().wrap("initUser: loading csclient"));
  }
}

// Client 0 tells the provider of every drop of its connection. The wake-up is sent without
// waiting: with no reader on the pipe a full wake-up channel would keep client 0 from ever
// reconnecting.
std::function<void()> disconnectNotifier(asyncjob::NotificationPipe* pipe, std::string userID) {
  return [pipe, userID = std::move(userID)] {
    auto n = std::make_shared<::filesync_daemon::Notification>();
    n->set_type(::filesync_daemon::Notification_Type_DISCONNECT);
    n->set_user_id(userID);
    if (auto st = pipe->Publish(std::move(n)); !st)
      logging::UserField(userID).WithField("err", st.error()).Error("failed to queue disconnect event");
  };
}

Result<std::vector<ClientPtr>> newWSPool(const util::ConfigI& cfg, const csclient::csConfigI& config,
                                         const std::shared_ptr<const collection::PrivateKeyI>& userKey,
                                         const std::shared_ptr<collection::DeviceKeyI>& deviceKey,
                                         asyncjob::NotificationPipe* pipe, const std::string& userID,
                                         const logging::Entry& log, int size, const zx::Context& stop) {
  const std::string mode = cfg.Mode().ZembrixMode();  // Mode() gives a value
  if (mode == "test" || size <= 0) size = 1;
  log.WithField("PoolSize", static_cast<std::int64_t>(size)).WithField("mode", mode).Info("Creating WS pool");
  std::vector<ClientPtr> pool;
  for (int i = 0; i < size; ++i) {
    std::vector<csclient::WSOption> options;
    if (i == 0) options.push_back(csclient::WithNotifyDisconnect(disconnectNotifier(pipe, userID)));
    auto c = newWS(config, userID, userKey, deviceKey, log, stop, options);
    if (!c) {
      for (auto& made : pool) made->Stop();
      return fail(c.error());
    }
    pool.push_back(std::move(*c));
  }
  return pool;
}

Result<std::shared_ptr<collection::CollectionV1>> getDefaultCollection(csclient::Client& client,
                                                                       const zx::Context& stop,
                                                                       const logging::Entry& log) {
  auto backoff = stepBackoff(stop.clock());
  while (!stop.done()) {
    auto coll = client.FetchDefaultCollection();
    if (coll) return *coll;
    log.WithField("err", coll.error()).Warn("");
    if (!backoff.NextSleep(stop)) break;
  }
  return fail(Error(kErrCanceled).wrap("stopped while fetching the default collection"));
}

Status createUserDir(const std::string& tempDir, const std::string& userRoot, const std::string& userID,
                     const std::string& trace, const logging::Entry& log, const ID& collID,
                     const zx::Context& stop) {
  fsutil::FSUtil fs(userRoot, tempDir, userID, collID);
  auto backoff = stepBackoff(stop.clock());
  while (true) {
    auto st = fs.CreateDir(userRoot, trace);
    if (st) return {};
    log.WithField("err", st.error()).Error("");
    if (auto slept = backoff.NextSleep(stop); !slept) return fail(slept.error().wrap("creating the user folder"));
  }
}

// Keeps the user's syncer manager alive: one start of version 1 or 2, retried with a back-off
// until it succeeds or the stop context ends.
Result<std::shared_ptr<SyncManagerI>> newSyncerManager(const SyncerManagerArgs& args,
                                                       const SyncerManagerStarters& starters,
                                                       const logging::Entry& log) {
  auto backoff = stepBackoff(args.ctx.clock());
  while (!args.ctx.done()) {
    Result<std::shared_ptr<SyncManagerI>> manager = fail("no syncer manager of this version in this build");
    if (args.config->LocalSync()) {
      if (starters.v1) manager = starters.v1(args);
    } else {
      log.Info("[LOCAL_SYNC_OFF] using newSyncerManagerV2");
      if (starters.v2) manager = starters.v2(args);
    }
    if (manager) return manager;
    log.WithField("err", manager.error())
        .WithField("attempt", backoff.SleepCount())
        .Error("failed to load the syncer manager");
    if (args.ctx.done()) {
      log.WithField("err", *args.ctx.err()).Error("ctx canceled the syncer manager");
      return fail(*args.ctx.err());
    }
    if (!backoff.NextSleep(args.ctx)) break;
  }
  return fail("context canceled the syncer manager");
}

void keepSyncManagerAlive(FilesyncUser& user, SyncerManagerArgs args, const SyncerManagerStarters& starters,
                          const logging::Entry& log) {
  const auto& stop = user.StopContext();
  while (true) {
    auto held = user.SyncManager();
    if (stop.done()) {
      log.Info("keepSyncManagerAlive: syncManager stopping");
      if (held) (*held)->Stop();
      log.Info("keepSyncManagerAlive: syncManager stopped permanently");
      return;
    }
    if (!held && (held.error().is(ErrNotInitialized) || held.error().is(ErrSyncManagerStopped))) {
      log.Info("keepSyncManagerAlive: starting a new syncer manager");
      auto manager = newSyncerManager(args, starters, log);
      if (!manager) continue;
      log.Info("keepSyncManagerAlive: started a new syncer manager");
      user.setSyncManager(std::move(*manager));
    }
    stop.wait_for(1s);
  }
}

void loadJobsManager(FilesyncUser& user, std::shared_ptr<const util::ConfigI> config,
                     std::shared_ptr<userkeys::UserKeySource> uks, const logging::Entry& log) {
  const auto& stop = user.StopContext();
  while (!stop.done()) {
    auto jobs = ediscovery::NewJobsManager(config, uks, user.UID(), stop.clock());
    if (jobs) {
      user.setJobsManager(std::shared_ptr<ediscovery::JobsManager>(std::move(*jobs)));
      return;
    }
    log.WithField("err", jobs.error()).Error("loadJobsManager.NewJobsManager");
    stop.wait_for(1s);
  }
}

}  // namespace

Result<std::string> getInitials(std::string_view displayName) {
  // The first code point of each word, words split at runs of white space.
  std::vector<std::string> firsts;
  bool inWord = false;
  for (std::string_view rest = displayName; !rest.empty();) {
    std::int32_t cp = -1;
    std::size_t n = utf8::Decode(rest, cp);
    if (n == 0) n = 1;  // a stray byte counts as a character of its own
    auto cat = cp >= 0 ? utf8proc_category(cp) : UTF8PROC_CATEGORY_CN;
    bool space = cp == ' ' || (cp >= '\t' && cp <= '\r') || cat == UTF8PROC_CATEGORY_ZS ||
                 cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP || cp == 0x85;
    if (space) {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      firsts.emplace_back(rest.substr(0, n));
    }
    rest.remove_prefix(n);
  }
  if (firsts.empty()) return fail("received empty userNames");
  if (firsts.size() == 1) return firsts[0];
  return firsts.front() + firsts.back();
}

Result<std::shared_ptr<FilesyncUser>> newFilesyncUser(BringUpArgs a) {
  const auto& cfg = *a.config;
  const auto& opts = *a.options;
  const std::string uid = a.account.UserID;

  auto userRoot = osutil::UserRoot(cfg, uid);
  if (!userRoot) return fail(userRoot.error());
  auto syncRoot = osutil::GetSyncRootPath(uid);
  if (!syncRoot) return fail(syncRoot.error());
  auto log = logging::UserField(uid).WithField("userSyncRoot", *syncRoot).WithField("trace", a.trace);
  auto mailCID = collection::UUIDToID(a.account.MailCid);
  if (!mailCID) return fail(mailCID.error());

  auto stopper = with_cancel(a.storeCtx);
  // Whatever is made below is released when a later step fails.
  struct cancelOnFailure {
    const Cancellable& c;
    bool armed = true;
    ~cancelOnFailure() {
      if (armed) c.cancel();
    }
  } guard{stopper};
  const auto& stop = stopper.ctx;

  auto userKey = a.uks->GetUserKey(uid, uid);
  log.Debug("initUser: loading devicekey");
  auto deviceKey = a.uks->RemoteDeviceKey(uid, a.account.Device.DeviceID);
  log.Debug("initUser: loading devicekey: done");

  auto csConfig = std::make_shared<const csclient::CSConfig>(cfg);
  auto pool = newWSPool(cfg, *csConfig, userKey, deviceKey, a.pipe.get(), uid, log, a.wsPoolSize, stop);
  if (!pool) return fail(pool.error());
  struct stopPoolOnFailure {
    std::vector<ClientPtr>& pool;
    const cancelOnFailure& g;
    ~stopPoolOnFailure() {
      if (g.armed)
        for (auto& c : pool) c->Stop();
    }
  } poolGuard{*pool, guard};
  auto jobClient = newWS(*csConfig, uid, userKey, deviceKey, log, stop, {});
  if (!jobClient) return fail(jobClient.error());
  auto groupClient = newWS(*csConfig, uid, userKey, deviceKey, log, stop, {});
  if (!groupClient) return fail(groupClient.error());

  auto defaultColl = getDefaultCollection(*(*pool)[0], stop, log);
  if (!defaultColl) return fail(defaultColl.error());

  std::shared_ptr<csclient::BackendHTTPClientI> httpClient = std::make_shared<csclient::backendHTTPClient>(
      *csConfig, uid, userKey, deviceKey, csclient::CryptoServiceProxies());

  auto userContext = NewUserContext(cfg, uid, *userRoot, *a.uks, *defaultColl);
  if (!userContext) return fail(userContext.error());

  if (cfg.LocalSync()) {
    if (auto st = createUserDir(cfg.TempDir(), *userRoot, uid, a.trace, log, (*defaultColl)->ID, stop); !st)
      return fail(st.error());
  }

  ID adminID;
  if (auto admin = cryptorequest::FetchAdminID(cfg.CryptoAddress(), uid); admin) {
    adminID = *admin;
  } else {
    log.WithField("err", admin.error()).Warn("failed to get the admin group id");
  }

  auto monitorClient = newWS(*csConfig, uid, userKey, deviceKey, log, stop, {});
  if (!monitorClient) return fail(monitorClient.error());
  std::shared_ptr<cmonitor::CollectionsMonitor> monitor = cmonitor::NewCollectionsMonitor(
      stop, *userRoot, cfg.TempDir(), *defaultColl, *monitorClient, *groupClient, adminID);

  auto initials = getInitials(a.account.DisplayName);
  if (!initials) return fail(initials.error());

  auto dbDir = (std::filesystem::path(cfg.DataDir()) / uid).string();
  asyncjob::AsyncJobManagerArgs agmArgs;
  agmArgs.ctx = stop;
  agmArgs.ws = *jobClient;
  agmArgs.userSyncRoot = *syncRoot;
  agmArgs.userID = uid;
  agmArgs.dbDir = dbDir;
  agmArgs.userInitials = *initials;
  agmArgs.newWSFunc = [csConfig, uid, userKey, deviceKey]() -> Result<std::shared_ptr<csclient::CSClientI>> {
    auto c = csclient::NewWS(*csConfig, uid, userKey, deviceKey);
    if (!c) return fail(c.error());
    return std::shared_ptr<csclient::CSClientI>(*c);
  };
  agmArgs.moduleConfigMap = &cfg.ModuleConfigMap();
  agmArgs.notificationPipe = a.pipe.get();
  agmArgs.handleExeMutex = a.handleExeMutex;
  agmArgs.editDir = cfg.EditDir();
  auto agmMade = asyncjob::AsyncJobManager::New(std::move(agmArgs));
  if (!agmMade) return fail(agmMade.error());
  std::shared_ptr<asyncjob::AsyncJobManager> agm = std::move(*agmMade);

  auto uks = a.uks;
  ShareACLNodesWithRolesFunc shareBody =
      opts.shareACLNodesWithRoles ? opts.shareACLNodesWithRoles : ShareACLNodesWithRolesFunc(csclient::ShareACLNodesWithRoles);
  asyncjob::ShareACLNodesFunc shareFunc =
      [uks, shareBody](const zx::Context& ctx, collection::ProgressBar& bar, csclient::CSClientI& ws, const ID& collID,
                       const ID& nodeID, const std::string& nodeName, const std::vector<std::string>& sharees,
                       const collection::FSRoles& roles, const asyncjob::ShareeRoles& rolesBySharee,
                       const std::string& expiration) -> Status {
    return shareBody(ctx, bar, ws, collID, nodeID, nodeName, sharees, roles, rolesBySharee, *uks, expiration);
  };
  if (auto st = agm->LoadPendingShareJobs(shareFunc); !st) return fail(st.error());

  asyncjob::EditFuncs editFuncs;
  collection::GetCollFunc getColl = [m = monitor.get()](const ID& id) { return m->Collection(id); };
  if (opts.editFuncs) {
    editFuncs = opts.editFuncs(getColl);
  } else {
    editFuncs.GetColl = getColl;
  }
  if (auto st = agm->LoadPendingEditJobs(csConfig, userKey, deviceKey, editFuncs); !st) return fail(st.error());
  if (auto st = agm->CreateCloudFileJobBuckets(); !st) return fail(st.error());

  auto globalSync = httpClient->GetGlobalSync(uid);
  if (!globalSync) return fail(globalSync.error());

  FilesyncUser::Parts parts{
      .stopper = stopper,
      .userContext = *userContext,
      .userID = uid,
      .root = *userRoot,
      .userKey = userKey,
      .deviceKey = deviceKey,
      .defaultCollectionID = (*defaultColl)->ID,
      .mailCID = *mailCID,
      .isCloudLocked = !*globalSync,
      .wsPool = *pool,
      .csHTTPClient = httpClient,
      .collectionsMonitor = monitor,
      .uks = a.uks,
      .asyncJobGM = agm,
      .mainLogger = a.mainLogger,
      .mainLogHook = a.hook,
      .csConfig = csConfig,
      .shareACLNodes = shareFunc,
  };
  auto user = std::make_shared<FilesyncUser>(std::move(parts));
  guard.armed = false;

  auto* u = user.get();
  user->go("loadJobsManager", [u, config = a.config, uks = a.uks, log] {
    loadJobsManager(*u, config, uks, log);
  });
  SyncerManagerArgs smArgs{
      .ctx = stop,
      .config = std::make_shared<const UserContext>(*userContext),
      .collectionsMonitor = monitor.get(),
      .asyncJobGM = agm.get(),
      .ws = (*pool)[0],
      .updateCloudLockStatus = a.updateCloudLockStatus,
      .csHTTPClient = httpClient,
  };
  user->go("keepSyncManager", [u, smArgs, starters = opts.syncerManagers, log] {
    keepSyncManagerAlive(*u, smArgs, starters, log);
  });
  return user;
}

}  // namespace zx::cached
