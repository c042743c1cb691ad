// The version-2 manager (local sync off): one loop that acknowledges every server
// notification, turns changes into the provider's events, follows the cloud lock, tells the
// provider of reconnects and overflows, and renames links on request.

#include <fmt/format.h>

#include <google/protobuf/unknown_field_set.h>

#include <string>
#include <utility>

#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/asyncjob/notification_pipe.hpp"
#include "drive/filesync_daemon/csclient/backend_http.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/filesync/manager_inbox.hpp"
#include "drive/filesync_daemon/filesync/rename_events.hpp"
#include "drive/filesync_daemon/util/random.hpp"
#include "proto/async_job.pb.h"

namespace zx::filesync {

namespace pb = ::collection;
using Notification = pb::FSMessage_Notification;

namespace {

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// The change's sync type, GLOBAL when absent. A type this schema does not name arrives among
// the unknown fields; it must not read as GLOBAL.
std::uint64_t globalSyncType(const Notification::GlobalSyncChange& change) {
  if (change.has_type()) return change.type();
  const auto& unknown = change.unknown_fields();
  for (int i = 0; i < unknown.field_count(); ++i)
    if (const auto& f = unknown.field(i);
        f.number() == 2 && f.type() == google::protobuf::UnknownField::TYPE_VARINT)
      return f.varint();
  return Notification::GlobalSyncChange::GLOBAL;
}

}  // namespace

Status SyncerManager::sendCloudLockNotification(bool sync, const std::string& user) {
  auto event = std::make_shared<::filesync_daemon::CloudLockEvent>();
  event->set_userid(user);
  event->set_iscloudlocked(!sync);
  if (auto put = asyncJobGM->Pipe().Publish(std::move(event)); !put)
    return fail(put.error().wrap("failed to put cloudLockEvent into notification pipe"));
  return {};
}

void SyncerManager::notifyGlobalSyncChange(const logging::Entry& logEntry, const Notification& n) {
  if (n.event() != Notification::GLOBAL_SYNC_CHANGE) return;
  const auto& change = n.global_sync_change();
  const std::uint64_t type = globalSyncType(change);
  const bool known = type == Notification::GlobalSyncChange::GLOBAL || type == Notification::GlobalSyncChange::EXCEPTION_LIST;
  auto log = logEntry
                 .WithField("syncType", known ? Notification::GlobalSyncChange::SyncType_Name(
                                                    static_cast<Notification::GlobalSyncChange::SyncType>(type))
                                              : std::to_string(type))
                 .WithField("syncState", change.sync())
                 .WithField("userID", change.user_id());
  if (!known) {
    log.Error("unexpected global sync change type");
    return;
  }
  // The notification reaches this user's connection: it speaks of this user or of no one.
  const std::string me = userID();
  if (!change.user_id().empty() && !equalIgnoringCase(change.user_id(), me)) {
    log.Warn("[CLOUD_LOCK] ignoring a global sync change of another user");
    return;
  }
  globalSyncState = change.sync();
  if (updateCloudLockStatus)
    if (auto updated = updateCloudLockStatus(me, !change.sync()); !updated)
      log.WithField("err", updated.error()).Error("[CLOUD_LOCK] failed to update cloud lock status");
  if (auto sent = sendCloudLockNotification(change.sync(), me); !sent) {
    log.WithField("err", sent.error()).Error("[CLOUD_LOCK] failed to send cloud lock notification");
    return;
  }
  log.Info("[CLOUD_LOCK] sent notification");
}

void SyncerManager::listenForEventsV2() {
  auto inbox = startManagerInbox(*this);
  while (true) {
    auto in = inbox->receive(ctx);
    if (!in) break;
    if (std::holds_alternative<managerConnected>(*in)) {
      if (!retrySubscribeAll()) break;
      notifyReconnect("subscribe-all-reconnect-" + util::RandString(4, userID()));
    } else if (auto* n = std::get_if<Notification>(&*in)) {
      ackEvent(*n);
      const auto log = eventLogEntry(*this, *n);
      if (auto renamed = handleCollectionRenameEvent(*this, log, *n); !renamed) log.WithField("err", renamed.error()).Warn("");
      notifySkyfold(log, *n);
      notifyGlobalSyncChange(log, *n);
      notifyOverflow(log, *n);
    } else {
      const auto& cmd = std::get<syncerManagerEvent>(*in);
      if (cmd.name == kRenameALinkEvent) {
        processLinkRenameEvent(cmd);
      } else {
        logging::UserField(userID()).WithField("event", cmd.name).Warn("detect an unknown event");
        AnswerSyncerManagerEvent(cmd, fail(errInvalidSyncerManagerEvent));
      }
    }
  }
  Stop();
}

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
  m->go("sm-listen-v2", [raw = m.get()] { raw->listenForEventsV2(); });
  return m;
}

}  // namespace zx::filesync
