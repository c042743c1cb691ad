/*
 * Applies a change of the user's cloud lock to the sync root. handleCloudLockEvent compares the
 * server's state with the cached one, stores the new state, and has reRegisterSyncRoot disconnect,
 * register and reconnect the root under it; rollBack undoes the stored state if one of those steps
 * fails. After that a released user gets a fresh fetch, while a locked one has running transfers
 * cancelled before a rescan. The cached state is shared by all these steps, so it has to be set
 * before the registration reads it.
 */
#include "provider/drive_interface/notification/cloud_lock.hpp"

#include "proto/notification.pb.h"
#include "provider/drive_interface/rescan/rescan.hpp"
#include "provider/shellapi/notify.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::notification {

namespace {

constexpr std::string_view kCloudLockTag = "[CLOUD_LOCK] ";
constexpr std::string_view kDrainReason = "cloud lock enabled, draining in-flight transfers before teardown";

std::string cloudLockTagged(std::string_view message) { return std::string(kCloudLockTag) + std::string(message); }

// Disconnects, registers with the new state's policy and icon, and connects again.
zx::Status reRegisterSyncRoot(UserContext& user, const std::string& trace, const zx::log::Entry& log) {
  // An error from any of the three steps can leave the root disconnected. Nothing is repaired
  // here; the caller has to follow a failure with rollBack.
  if (auto disconnected = user.SyncRootDisconnect(trace, log); !disconnected) {
    return zx::fail(disconnected.error().wrap("failed to disconnect sync root during cloud lock event handling"));
  }
  if (!user.RegisterSyncRoot) return zx::fail("failed to register sync root after cloud lock status: no registration");
  // The flag tells the registration that a cloud lock event caused it. The state itself is not
  // passed: the callback reads it from the user's context.
  if (auto registered = user.RegisterSyncRoot(user, true, log); !registered) {
    return zx::fail(registered.error().wrap("failed to register sync root after cloud lock status"));
  }
  if (auto reconnected = user.SyncRootReconnect(trace, log); !reconnected) {
    return zx::fail(reconnected.error().wrap("failed to reconnect sync root during cloud lock event handling"));
  }
  log.Info(cloudLockTagged("Sync root reconnected successfully"));
  return {};
}

// A root left disconnected would answer no callbacks until the next bring-up, and the cached new
// state would have every later event with that state skipped as unchanged.
void rollBack(UserContext& user, bool previous, const std::string& trace, const zx::log::Entry& log) {
  user.SetCloudLockStatus(previous);
  // When the disconnect itself failed, the root may still be connected and hold its key. Restoring
  // the state is then enough, and a second connect is left out.
  if (!user.IsSyncRootConnectionPaused() && user.GetConnectionKey()) return;
  if (auto reconnected = user.SyncRootReconnect(trace, log); !reconnected) {
    log.WithError(reconnected.error()).Error(cloudLockTagged("failed to reconnect sync root after a failed cloud lock update"));
    return;
  }
  log.WithField("userCloudLockStatus", previous).Warn(cloudLockTagged("cloud lock state set back and sync root reconnected"));
}

}  // namespace

zx::Status handleCloudLockEvent(const ::notification::CloudLockEvent& cloudLockEvent, UserContext& userContext,
                                const std::string& trace, const zx::log::Entry& logEntry) {
  // The suffix is carried into the reconnect, the rescan and the fetch: "notification-abc123"
  // becomes "notification-abc123-cloudLock", which ties their log lines to this event.
  const std::string lockTrace = trace + "-cloudLock";
  const zx::log::Entry log = logEntry.WithField("trace", lockTrace);
  const bool serverLocked = cloudLockEvent.iscloudlocked();
  log.WithField("serverCloudLockStatus", serverLocked).Debug(cloudLockTagged("Received cloud lock event"));

  const bool cached = userContext.IsCloudLocked();
  if (serverLocked == cached) {
    log.WithField("cacheCloudLockStatus", cached).Info(cloudLockTagged("status is unchanged, skipping update"));
    return {};
  }
  userContext.SetCloudLockStatus(serverLocked);
  log.WithField("userCloudLockStatus", serverLocked).Info(cloudLockTagged("Update cloud lock state"));

  if (auto reRegistered = reRegisterSyncRoot(userContext, lockTrace, log); !reRegistered) {
    rollBack(userContext, cached, lockTrace, log);
    return reRegistered;
  }

  // A failed shell notification is only logged, since the root is by now registered and connected
  // in the new state.
  if (auto notified = shellapi::NotifyShellUpdateItem(userContext.UserInfo->SyncRootPath); !notified) {
    log.WithError(notified.error()).Warn(cloudLockTagged("failed to notify shell update item for sync root"));
  }

  if (!userContext.IsCloudLocked()) {
    userContext.RescanAndRefetchSyncRoot(lockTrace, log);
    return {};
  }
  const std::string& root = userContext.UserInfo->SyncRootPath;
  // Both kinds of transfer are cancelled before the rescan starts, so that downloads begun under
  // the released state do not go on filling files while it runs.
  userContext.CancelAllHydrating(root);
  userContext.CancelAllFetchOutOfBand(root, std::string(kDrainReason));
  log.Info(cloudLockTagged("drained in-flight transfers before cloud lock rescan"));
  // The rescan holds the context as an owner while it runs; a prefetch it starts is joined at the user's stop.
  const std::shared_ptr<UserContext> owner = userContext.shared_from_this();
  // A rescan error is returned without a rollback, because the root is already registered and
  // connected as locked at this point.
  if (auto rescanned = rescan::RunWithMutex(owner, lockTrace, log); !rescanned) {
    return zx::fail(rescanned.error().wrap("rescan after cloud lock failed"));
  }
  return {};
}

}  // namespace zx::skyfold::notification
