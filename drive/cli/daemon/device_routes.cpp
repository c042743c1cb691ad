// The routes that take a user off this device: the device wipe, which ends the daemon, and the
// removal of a user whose device is pending removal; and the daemon folder's path.

#include <chrono>
#include <cstdlib>
#include <thread>

#include "drive/cli/daemon/handlers.hpp"
#include "drive/cli/daemon/params.hpp"
#include "drive/cli/daemon/route_support.hpp"
#include "drive/filesync_daemon/asyncjob/sync_root_paths.hpp"
#include "drive/filesync_daemon/cached/errors.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/filesync/device_wipe.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/userroot.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "drive/filesync_daemon/util/random.hpp"
#include "platform/fs/paths.hpp"

namespace zx::daemon {
namespace {

// The user's folder under the configured data folder, where the user's stores lie. The data
// folder defaults to the product's folder under the local application data, but may be set
// elsewhere: the stores are wherever it points.
std::string metadataDir(Env& env, std::string_view uid) { return platform::fs::Join(env.Config().DataDir(), uid); }

Result<std::string> userRootOf(Env& env, std::string_view uid) {
  auto root = osutil::UserRoot(env.Config().DaemonDir(), env.Config().ZXName(), uid);
  if (!root) return fail(root.error().wrap("failed to get user root dir"));
  return root;
}

// Whatever a wipe removes lies in the drive's own folders: the daemon folder, the data folder
// or the log folder.
Status checkWipeTargets(Env& env, const std::vector<std::string>& paths) {
  const std::string bases[] = {env.Config().DaemonDir(), env.Config().DataDir(), env.Config().LogDir()};
  for (const auto& p : paths) {
    bool inside = false;
    for (const auto& b : bases) inside = inside || (!b.empty() && asyncjob::checkInsideSyncRoot(b, p));
    if (!inside) return fail(fmt::format("refusing to remove {}: it is outside the drive's folders", p));
  }
  return {};
}

// Ends the daemon a second after the answer went out.
void endProcessSoon(std::string trace) {
  std::thread([trace = std::move(trace)] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    logging::Entry().WithField("processID", static_cast<int>(::getpid())).WithField("trace", trace).Info("ending the drive process");
    std::_Exit(1);
  }).detach();
}

}  // namespace

HandlerResult stopServingPendingRemovalUser(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  if (auto st = osutil::CheckUserIDPathElement(*uid); !st) return badRequest(st.error());
  auto& store = env.UserStore();
  if (store.IsUserStillLoading(*uid)) return asIs(Error(cached::ErrUserNotInitialized));
  std::string root;
  if (auto user = store.GetFilesyncUser(*uid)) {
    root = (*user)->RootDirPath();
  } else {
    auto computed = userRootOf(env, *uid);
    if (!computed) return asIs(computed.error());
    root = std::move(*computed);
  }
  const std::string metadata = metadataDir(env, *uid);
  store.Remove(*uid);
  if (auto st = filesync::RemoveWithAttempts(root, Clock::system()); !st)
    return asIs(st.error().wrap("failed to remove user's drive root directory"));
  if (auto st = filesync::RemoveWithAttempts(metadata, Clock::system()); !st)
    return asIs(st.error().wrap("failed to remove drive metadata directory"));
  return textResponse{"OK"};
}

HandlerResult deleteDeviceDataHandler(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  if (auto st = osutil::CheckUserIDPathElement(*uid); !st) return badRequest(st.error());
  const std::string trace = "WipeDeviceData-" + util::RandString(8, *uid);
  auto log = logging::UserField(*uid).WithField("trace", trace);
  const std::string appData = metadataDir(env, *uid);
  const std::string mode = env.Config().Mode().ZembrixMode();
  const std::string logDir = env.Config().LogDir();
  const std::string logFile = platform::fs::Join(logDir, fmt::format("filesync_{}_{}.json", mode, *uid));
  auto& store = env.UserStore();

  auto user = store.GetFilesyncUser(*uid);
  if (!user) {
    auto root = userRootOf(env, *uid);
    if (!root) {
      log.WithError(root.error()).Error("Failed to get user from store");
      return asIs(root.error());
    }
    log.Info("User not found in store, wiping user device data");
    store.Stop();
    if (auto st = checkWipeTargets(env, {*root, appData, logFile}); !st) return asIs(st.error());
    if (auto st = filesync::WipeDeviceData(mode, logDir, *root, appData, trace, *uid); !st) {
      log.WithField("catchFallout", true).WithError(st.error()).Error("Failed to wipe user device data");
      return asIs(st.error());
    }
  } else {
    auto manager = (*user)->SyncManager();
    if (!manager) return asIs(manager.error());
    const std::string root = (*user)->RootDirPath();
    if (auto st = checkWipeTargets(env, {root, appData, logFile}); !st) return asIs(st.error());
    store.Remove(*uid);
    store.Stop();
    if (auto st = (*user)->StopMainLogger(); !st) {
      log.WithField("catchFallout", true).WithError(st.error()).Error("Failed to stop main logger");
      return asIs(st.error());
    }
    if (auto st = (*manager)->StopSyncerAndWipeData(mode, logDir, root, appData, trace); !st) return asIs(st.error());
  }
  endProcessSoon(trace);
  return textResponse{"OK"};
}

HandlerResult getRootPath(Request&, Env& env) { return textResponse{env.Config().DaemonDir()}; }

}  // namespace zx::daemon
