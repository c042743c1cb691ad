/*
 * Brings a user's sync root up to date in a fixed order: reconnect a paused root, retry the
 * pending unlocks, rescan, then work through the pending deletes. A failed reconnect or rescan
 * returns at once, so the steps after it do not run. The user context carries the state that the
 * steps share.
 */
#include "provider/drive_interface/notification/reconnect.hpp"

#include <memory>

#include "provider/drive_interface/callback/delete.hpp"
#include "provider/drive_interface/callback/open_close.hpp"
#include "provider/drive_interface/notification/log_tag.hpp"
#include "provider/drive_interface/rescan/rescan.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::notification {

namespace {

constexpr std::string_view kReconnectTag = "[RECONNECT] ";

std::string reconnectTagged(std::string_view message) { return tagged(kReconnectTag, message); }

// Gives success also when nothing was reconnected: with a root that is not paused, or one paused
// with the feature off, the caller goes on to the unlocks and the rescan. Only a failed
// SyncRootReconnect is an error.
zx::Status reconnectPausedSyncRoot(UserContext& user, const std::string& trace, const zx::log::Entry& log) {
  if (!user.IsSyncRootConnectionPaused()) {
    log.Warn(reconnectTagged("Sync root is not paused, no need to reconnect"));
    return {};
  }
  if (!user.EnableDisconnectReconnect) {
    log.Info(reconnectTagged("Sync root is paused, but reconnect feature is disabled"));
    return {};
  }
  log.Info(reconnectTagged("Reconnecting paused sync root"));
  if (auto reconnected = user.SyncRootReconnect(trace, log); !reconnected) {
    return zx::fail(reconnected.error().wrap("failed to reconnect sync root"));
  }
  log.Info(reconnectTagged("Successfully reconnected sync root"));
  return {};
}

}  // namespace

// The context must already be owned by a shared_ptr, since shared_from_this throws otherwise.
zx::Status handleReconnectNotification(UserContext& userContext, const std::string& trace,
                                       const zx::log::Entry& logEntry) {
  const zx::log::Entry log = logEntry.WithField("trace", trace);
  if (auto reconnected = reconnectPausedSyncRoot(userContext, trace, log); !reconnected) return reconnected;
  callback::RetryPendingUnlocks(userContext, log);

  log.Info(reconnectTagged("calling rescan"));
  // The rescan holds the context as an owner while it runs; a prefetch it starts is joined at the user's stop.
  const std::shared_ptr<UserContext> owner = userContext.shared_from_this();
  if (auto rescanned = rescan::RunWithMutex(owner, trace, log); !rescanned) {
    return zx::fail(rescanned.error().wrap("rescan failed"));
  }

  // As a named object the turn lasts until the function returns, so it spans the call below. It is
  // taken after the rescan, so a failed rescan leaves without it.
  callback::deleteHandlerTurn turn(userContext);
  callback::CallPendingDeletesAll(userContext, kReconnectTag, log);
  return {};
}

}  // namespace zx::skyfold::notification
