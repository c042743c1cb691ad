// The server's global sync switch: while it is off the user is cloud locked, keeps no local
// copies of linked collections, has the user root hidden and the watcher stopped, and the
// provider is told so. The switch runs on the manager's loop; the sync-off of a lock and the
// restart of an unlock run after one another on a task of their own, since they may need
// syncer loads that the loop serves.

#include <fmt/format.h>

#include <google/protobuf/unknown_field_set.h>

#include <algorithm>

#include "common/hex.hpp"
#include "common/utf8.hpp"
#include "common/winpath.hpp"
#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/asyncjob/notification_pipe.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/filesync/syncer.hpp"
#include "drive/filesync_daemon/filesync/syncer_manager.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "drive/filesync_daemon/syncstatetracker/syncstatetracker.hpp"
#include "platform/fs/fs.hpp"
#include "proto/async_job.pb.h"
#include "proto/collections.pb.h"

namespace zx::filesync {

namespace pb = ::collection;
using Notification = pb::FSMessage_Notification;

namespace {

// The change's sync type, GLOBAL when absent. A type this schema does not name arrives among
// the unknown fields; it must not read as GLOBAL.
std::uint64_t globalSyncType(const Notification::GlobalSyncChange& change) {
  if (change.has_type()) return change.type();
  const auto& unknown = change.unknown_fields();
  for (int i = 0; i < unknown.field_count(); ++i)
    if (const auto& f = unknown.field(i); f.number() == 2 && f.type() == google::protobuf::UnknownField::TYPE_VARINT)
      return f.varint();
  return Notification::GlobalSyncChange::GLOBAL;
}

// A folder with more than this many entries holds more than the tag file and its like.
constexpr std::size_t kEmptyUserRootEntries = 3;

// The entries that the lock's start weighs. The entry-state tracker's marker file appears
// whenever its poller first gets round to it, so counting it would make the outcome depend
// on timing.
std::size_t countedUserRootEntries(const std::vector<platform::fs::FileInfo>& entries) {
  return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const auto& e) {
    return !winpath::equal_fold(e.name, syncstatetracker::kSyncStateFileName);
  }));
}

}  // namespace

std::optional<bool> SyncerManager::notifyGlobalSyncChange(const logging::Entry& logEntry, const Notification& n) {
  if (n.event() != Notification::GLOBAL_SYNC_CHANGE) return std::nullopt;
  const auto& change = n.global_sync_change();
  const std::uint64_t type = globalSyncType(change);
  const bool known =
      type == Notification::GlobalSyncChange::GLOBAL || type == Notification::GlobalSyncChange::EXCEPTION_LIST;
  auto log = logEntry
                 .WithField("syncType", known ? Notification::GlobalSyncChange::SyncType_Name(
                                                    static_cast<Notification::GlobalSyncChange::SyncType>(type))
                                              : std::to_string(type))
                 .WithField("syncState", change.sync())
                 .WithField("userID", change.user_id());
  log.Info("");
  if (!known) {
    log.Error("unexpected global sync change type");
    return std::nullopt;
  }
  // The notification reaches this user's connection: it speaks of this user or of no one.
  if (!change.user_id().empty() && !utf8::EqualIgnoringCase(change.user_id(), userID())) {
    log.Warn("[CLOUD_LOCK] ignoring a global sync change of another user");
    return std::nullopt;
  }
  const bool sync = change.sync();
  const std::string me = userID();
  globalSyncState = sync;
  if (updateCloudLockStatus)
    if (auto updated = updateCloudLockStatus(me, !sync); !updated)
      log.WithField("err", updated.error()).Error("[CLOUD_LOCK] failed to update cloud lock status");
  if (auto sent = sendCloudLockNotification(sync, me); !sent)
    log.WithField("err", sent.error()).Error("[CLOUD_LOCK] failed to send cloud lock notification");
  else
    log.Info("[CLOUD_LOCK] sent notification");
  return sync;
}

Status SyncerManager::sendCloudLockNotification(bool sync, const std::string& user) {
  auto event = std::make_shared<::filesync_daemon::CloudLockEvent>();
  event->set_userid(user);
  event->set_iscloudlocked(!sync);
  if (auto put = asyncJobGM->Pipe().Publish(std::move(event)); !put)
    return fail(put.error().wrap("failed to put cloudLockEvent into notification pipe"));
  return {};
}

void SyncerManager::switchGlobalSync(const Notification& n, const std::string& trace) {
  const auto sync = notifyGlobalSyncChange(eventLogEntry(*this, n).WithField("trace", trace), n);
  if (!sync) return;
  // The notification's id comes from the server: its bytes go into records as text.
  const auto uuid = collection::ByteToUUID(n.id());
  const std::string jobID = fmt::format("global-sync-change {} {}", uuid ? *uuid : hex::encode(n.id()), trace);
  if (!*sync) {
    runCloudLockWork([this, jobID, trace] {
      if (auto off = handleGlobalSyncChange(jobID, false, false, trace); !off)
        logging::UserField(userID()).WithField("err", off.error()).WithField("trace", trace)
            .Error("unable to perform global sync sync off");
    });
    return;
  }
  runCloudLockWork([this, trace] { liftCloudLock(trace); });
}

Status SyncerManager::handleGlobalSyncChange(const std::string& jobID, bool globalSync, bool onLoad,
                                             const std::string& trace) {
  if (globalSync) return {};
  const ID def = defaultCollID();
  auto log = logging::UserField(userID()).WithField("jobID", jobID).WithField("trace", trace);
  if (auto off = ApplyUpdatedSyncRules({def}, jobID); !off)
    log.WithField("err", off.error()).Error("default collection cloud lock sync off failed");
  for (const auto& [root, collID] : syncerRootPaths.Snapshot()) {
    if (collID == def) continue;
    auto entry = log.WithField("collID", collID.UUID()).WithField("collRoot", root);
    auto exists = osutil::Exists(root);
    if (!exists) entry.WithField("err", exists.error()).Error("failed to check if collection root exists in global lock process");
    if (!exists || !*exists) continue;
    if (auto off = syncOFF(collID, collID, jobID); !off)
      entry.WithField("err", off.error()).Error("cloud lock sync off failed");
  }
  const std::string userRoot = config->GetUserRoot();
  auto hidden = osutil::IsHidden(userRoot);
  if (!hidden) {
    log.WithField("ishidden", false).WithField("err", hidden.error()).Error("failed to check if default collection is hidden");
    return fail(hidden.error());
  }
  if (*hidden) return {};
  log.WithField("ishidden", false).Info("hiding user root");
  if (!onLoad) {
    watcher->Stop();
    // Offered, not handed over: the root-watch task may have ended already.
    (void)signalWatcherStop->try_send(true);
  }
  if (auto made = osutil::MakeDirectoryHidden(userRoot); !made) {
    log.WithField("err", made.error()).Error("failed to hide user root");
    return made;
  }
  return {};
}

void SyncerManager::liftCloudLock(const std::string& trace) {
  auto log = logging::UserField(userID()).WithField("trace", trace);
  if (auto rebuilt = UpdateUserRootSyncState(); !rebuilt)
    log.WithField("err", rebuilt.error()).Error("failed to update user root sync state");
  (void)UnhideUserRoot(trace);
  // A stop signal that no root-watch task took must not end the new one.
  while (signalWatcherStop->try_receive()) {
  }
  if (!startWatcher()) return;
  // What was made in the user root while the watcher was stopped, and the linked roots that
  // the lock removed, come back.
  if (auto syncer = syncControllerMap.Load(defaultCollID())) {
    if (auto found = (*syncer)->GetUnsyncedLocalChanges(trace); found)
      (*syncer)->injectLocalChanges(*found, trace);
    else
      log.WithField("err", found.error()).Error("failed to look for local changes made while cloud locked");
  }
  reloadAllSyncers(trace);
}

void SyncerManager::startCloudLocked() {
  const std::string userRoot = config->GetUserRoot();
  auto log = logging::UserField(userID()).WithField("trace", "trace-default");
  auto hidden = osutil::IsHidden(userRoot);
  if (!hidden) {
    log.WithField("err", hidden.error()).Error("failed  to find user root status");
  } else if (!*hidden) {
    if (auto made = osutil::MakeDirectoryHidden(userRoot); !made)
      log.WithField("err", made.error()).Error("failed to make user root hidden");
  }
  auto entries = platform::fs::ReadDir(userRoot);
  if (!entries || countedUserRootEntries(*entries) <= kEmptyUserRootEntries) return;
  const std::string jobID = fmt::format("global-sync-update-on-load {} {}", defaultCollID().String(), "trace-default");
  if (auto off = handleGlobalSyncChange(jobID, false, true, "trace-default"); !off)
    log.WithField("err", off.error()).Error("cloud lock sync off failed");
}

void SyncerManager::runCloudLockWork(std::function<void()> work) {
  {
    std::lock_guard lock(cloudLock_.mu);
    ++cloudLock_.pending;
    cloudLock_.queue.push_back(std::move(work));
    if (cloudLock_.running) return;
    cloudLock_.running = true;
  }
  const bool started = go("sm-cloud-lock", [this] {
    while (true) {
      std::function<void()> next;
      {
        std::lock_guard lock(cloudLock_.mu);
        if (cloudLock_.queue.empty()) {
          cloudLock_.running = false;
          return;
        }
        next = std::move(cloudLock_.queue.front());
        cloudLock_.queue.pop_front();
      }
      next();
      --cloudLock_.pending;
    }
  });
  if (started) return;
  // The manager is going away: nothing more runs.
  std::lock_guard lock(cloudLock_.mu);
  cloudLock_.pending -= static_cast<int>(cloudLock_.queue.size());
  cloudLock_.queue.clear();
  cloudLock_.running = false;
}

bool SyncerManager::localWatchPaused() const { return !ShouldSync() || cloudLock_.pending.load() > 0; }

}  // namespace zx::filesync
