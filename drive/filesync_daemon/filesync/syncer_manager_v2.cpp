// The version-2 manager (local sync off): one loop that acknowledges every server
// notification, turns changes into the provider's events, follows the cloud lock, tells the
// provider of reconnects and overflows, and renames links on request.

#include <fmt/format.h>

#include <string>
#include <utility>

#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/csclient/backend_http.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/filesync/manager_inbox.hpp"
#include "drive/filesync_daemon/filesync/rename_events.hpp"
#include "drive/filesync_daemon/util/random.hpp"

namespace zx::filesync {

namespace pb = ::collection;
using Notification = pb::FSMessage_Notification;

// Handles one inbox item at a time, so notifications and commands never run side by side here. The
// loop ends when receiving fails or resubscribing gives up, and both ways lead to Stop().
void SyncerManager::listenForEventsV2() {
  auto inbox = startManagerInbox(*this);
  while (true) {
    auto in = inbox->receive(ctx);
    if (!in) break;
    // Subscriptions are renewed before the provider hears of the reconnect, so it is not told
    // while they are still missing.
    if (std::holds_alternative<managerConnected>(*in)) {
      if (!retrySubscribeAll()) break;
      notifyReconnect("subscribe-all-reconnect-" + util::RandString(4, userID()));
    } else if (auto* n = std::get_if<Notification>(&*in)) {
      // Acknowledged before it is handled: a rename that fails below is logged, and the
      // acknowledgement does not depend on it.
      ackEvent(*n);
      const auto log = eventLogEntry(*this, *n);
      if (auto renamed = handleCollectionRenameEvent(*this, log, *n); !renamed) log.WithField("err", renamed.error()).Warn("");
      notifySkyfold(log, *n);
      (void)notifyGlobalSyncChange(log, *n);
      notifyOverflow(log, *n);
    } else {
      // Whatever is neither of the two kinds above is read as a command; std::get throws on
      // anything else, so a new kind of inbox item needs its own branch before this one.
      const auto& cmd = std::get<syncerManagerEvent>(*in);
      if (cmd.name == kRenameALinkEvent) {
        processLinkRenameEvent(cmd);
      } else {
        logging::UserField(userID()).WithField("event", cmd.name).Warn("detect an unknown event");
        // Even a refused command is answered, or its sender would wait until its own context ends.
        // Commands such as stopping a syncer end up here too, as renaming is the only one served.
        AnswerSyncerManagerEvent(cmd, fail(errInvalidSyncerManagerEvent));
      }
    }
  }
  Stop();
}

// Creates no tracker, watcher or syncer. Every step that can fail comes before the loop's task, so
// an early return leaves no task of this manager running.
Result<std::shared_ptr<SyncerManager>> InitAndRunSyncerManagerV2(const SyncerManagerArgs& args) {
  const auto defaultColl = args.config->GetDefaultCollection();
  auto flags = util::GetFeatureFlagConfig(args.config->ModuleConfigMap());
  if (!flags) return fail(flags.error());
  const std::string userID = args.ws->GetUserID();
  auto links = FetchAndUpdateActiveLinks(*args.ws, *defaultColl, userID);
  if (!links) return fail(links.error());
  auto m = std::make_shared<SyncerManager>();
  for (const auto& [text, link] : links->links) {
    auto root = collection::JoinLinkPath(link, args.config->GetUserRoot());
    auto collID = collection::Base64URLIDToID(link.ID);
    // A link lacking a usable path or ID is skipped, and the rest are kept.
    if (root && collID) m->syncerRootPaths.Store(*root, *collID);
  }
  if (!args.csHTTPClient) return fail("a syncer manager needs the backend client");
  auto globalSync = args.csHTTPClient->GetGlobalSync(userID);
  if (!globalSync) return fail(globalSync.error());
  logging::UserField(userID).WithField("globalSyncState", *globalSync).Info("");

  m->version = 2;
  m->life = with_cancel(args.ctx);
  m->ctx = m->life.ctx;
  m->config = args.config;
  m->ws = args.ws;
  m->csHTTPClient = args.csHTTPClient;
  for (const auto& [collID, linkID] : links->linkIDs) m->activeCollIDToLinkIDs.Store(collID, linkID);
  m->globalSyncState = *globalSync;
  m->asyncJobGM = args.asyncJobGM;
  m->collectionsMonitor = args.collectionsMonitor;
  m->featureFlagConfig = *flags;
  m->updateCloudLockStatus = args.updateCloudLockStatus;
  if (auto subscribed = m->ws->SubscribeAll(); !subscribed) return fail(subscribed.error().wrap("failed to subscribe all"));
  // The task gets a plain pointer and does not extend the manager's life.
  m->go("sm-listen-v2", [raw = m.get()] { raw->listenForEventsV2(); });
  return m;
}

}  // namespace zx::filesync
