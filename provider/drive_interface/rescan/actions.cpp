/*
 * Carries out what the rescan's walk decided. HandleRescanItem passes over the items twice, folder
 * re-fetches first, and gives each to handleRescanAction, which bundles the arguments and picks
 * one handler by the item's Op. Uploads and updates become watcher events for the local-changes
 * dispatcher, while the other handlers change the placeholder or start a fetch or download. When
 * RescanDetectOnly is set, the handlers log what they would do and change nothing.
 */
#include "provider/drive_interface/local_changes_handler/pin.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/drive_interface/rescan/messages.hpp"
#include "provider/drive_interface/rescan/rescan.hpp"
#include "provider/osutil/probes.hpp"
#include "provider/usercontext/file_editing.hpp"
#include "provider/usercontext/trackers.hpp"

namespace zx::skyfold::rescan {

namespace {

// The arguments of one handler call, all borrowed: the members are references and views into
// handleRescanAction's frame and its caller's. An action must not be captured by work that
// outlives the call.
struct action {
  const std::shared_ptr<UserContext>& user;
  const std::string& path;
  const std::string& trace;
  std::string_view logPrefix;
  const zx::log::Entry& logEntry;
};

// The watcher's form of the change, handled by the local-changes dispatcher as it arrives; the
// send waits while the channel is full, so a large rescan is paced by the dispatcher.
void injectEvent(const action& a, watcher::Op op) {
  watcher::Event event{.Path = a.path, .Action = op, .IsOfInterest = true, .Trace = a.trace};
  (void)a.user->ManualInjectChan.send(std::vector<watcher::Event>{std::move(event)}, a.user->Ctx);
}

void handleRescanNeedUpload(const action& a) {
  if (a.user->RescanDetectOnly) return a.logEntry.Info(msg(a.logPrefix, "would queue upload event job"));
  injectEvent(a, watcher::Op::Create);
  a.logEntry.Info(msg(a.logPrefix, "queued upload event job"));
}

void handleRescanNeedUpdate(const action& a) {
  if (a.user->RescanDetectOnly) return a.logEntry.Info(msg(a.logPrefix, "would queue update event job"));
  injectEvent(a, watcher::Op::Update);
  a.logEntry.Info(msg(a.logPrefix, "queued update event job"));
}

zx::Status handleRescanNeedDehydrate(const action& a) {
  if (a.user->RescanDetectOnly) {
    a.logEntry.Info(msg(a.logPrefix, "would dehydrate file"));
    return {};
  }
  // The walk may have seen this file long before its turn comes, so one deleted since then is
  // skipped as a success.
  if (!checkIfStillExists(a.path, a.logPrefix, a.logEntry)) return {};
  // Dehydrating would take local content away from under the editor. Nothing is queued for later
  // here; the next rescan classifies the file afresh.
  if (a.user->Trackers->FileEditing.Load(a.path)) {
    a.logEntry.Info(msg(a.logPrefix, "file is currently being edited, skipping dehydration"));
    return {};
  }
  // A failure here is not yet the item's failure: it first goes to CheckAndHandleAccessDenied, and
  // only if that fails too is an error returned.
  auto dehydrated = placeholder::DehydrateFromPath(a.path, a.logEntry);
  if (dehydrated) {
    a.logEntry.Info(msg(a.logPrefix, "file dehydrated successfully"));
    return {};
  }
  // A file another application holds is dehydrated once it is closed.
  if (auto handled = a.user->Trackers->CheckAndHandleAccessDenied(dehydrated, a.path, a.trace, a.logEntry,
                                                                   {usercontext::WithNeedDehydrate()});
      !handled)
    return fail(handled.error().wrap("failed to handle access denied error for dehydration"));
  return {};
}

zx::Status handleRescanNeedReDownload(const action& a, const ActionItem& item) {
  if (a.user->RescanDetectOnly) {
    a.logEntry.Info("[Rescan] would re-download file");
    return {};
  }
  // Both sizes are the walk's and are not read again. The walk chose this action because the file
  // is pinned and the first is below the second, such as 4 MB on disk of a 10 MB file.
  if (auto handled = local_changes_handler::HandlePinnedStateAsync(*a.user, item.StandardInfo.OnDiskDataSize,
                                                                  item.LogicalSize, a.path, a.trace, a.logEntry,
                                                                  item.EntryInfo);
      !handled)
    return fail(handled.error().wrap("failed to handle pinned state"));
  return {};
}

zx::Status handleRescanNeedReTriggerFetch(const action& a, const ActionItem& item) {
  if (a.user->RescanDetectOnly) {
    a.logEntry.Info(msg(a.logPrefix, "would re-trigger fetch placeholder"));
    return {};
  }
  // The root needs its own branch because EnablePopulationOnDemandFromPath refuses it. Every
  // completed walk holds an item for the root, recorded without EntryInfo.
  if (a.user->IsSyncRootPath(a.path)) {
    // The prefetch runs on; the rescan does not wait for it.
    if (!a.user->RescanAndRefetchSyncRootInBackground(a.trace, a.logEntry)) {
      a.logEntry.Info(msg(a.logPrefix, "user context stopping, sync root prefetch not started"));
      return {};
    }
    a.logEntry.Info(msg(a.logPrefix, "started direct sync root prefetch"));
    return {};
  }
  a.logEntry.Info(msg(a.logPrefix, "re-triggering fetch placeholder"));
  // Checked before anything is stored, so a paused connection leaves neither tracker with an entry
  // for a fetch that was not started.
  if (a.user->IsSyncRootConnectionPaused()) {
    a.logEntry.Info(msg(a.logPrefix, "connection paused, will retrigger fetch on next reconnect"));
    return {};
  }
  a.user->DirStateTracker->Store(a.path, usercontext::TransferState::Rescanned);
  // Set before population is enabled, so that a fetch the flag lets through already finds it. If
  // enabling fails, no fetch is queued and the entry is removed again; on success it is left in
  // place.
  a.user->PinnedDirRescaning.Store(a.path, std::monostate{});
  if (auto enabled = placeholder::EnablePopulationOnDemandFromPath(*a.user, a.path); !enabled) {
    a.user->PinnedDirRescaning.Delete(a.path);
    return fail(enabled.error().wrap("EnablePopulationOnDemandFromPath failed"));
  }
  a.user->QueueFetchOutOfBand(a.path, item.EntryInfo, a.trace, a.logPrefix, a.logEntry);
  return {};
}

// For a folder that is neither pinned nor directly holds a pinned file: its population is switched
// on, but no fetch is queued.
zx::Status handleRescanNeedEnablePopulateOnDemand(const action& a) {
  if (a.user->RescanDetectOnly) {
    a.logEntry.Info(msg(a.logPrefix, "would enable population on demand"));
    return {};
  }
  if (auto enabled = placeholder::EnablePopulationOnDemandFromPath(*a.user, a.path); !enabled)
    return fail(enabled.error().wrap("EnablePopulationOnDemandFromPath failed"));
  a.logEntry.Info(msg(a.logPrefix, "enabled population on demand successfully"));
  return {};
}

}  // namespace

zx::Status HandleRescanItem(const std::shared_ptr<UserContext>& userContext, const ActionItems& items,
                            const std::string& trace, std::string_view logPrefix, const zx::log::Entry& logEntry) {
  // An item's failure ends here in the log, so one bad path does not keep the others from being
  // handled.
  auto handle = [&](const std::string& path, const ActionItem& item) {
    const auto entry = logEntry.WithField("path", path)
                           .WithField("action", std::string(String(item.Op)))
                           .WithField("trace", trace);
    if (auto handled = handleRescanAction(userContext, path, trace, logPrefix, entry, item); !handled)
      entry.WithError(handled.error()).Error("handleRescanAction failed");
  };
  // Folders with a known last access time come first, oldest first, then the rest by path: with A
  // accessed at 09:00, B at 08:00 and C unknown, the order is B, A, C. The walk records no time
  // for the sync root, so it follows all folders that have one.
  for (const auto& ordered : getSortedNeedTriggeredItems(items, userContext->RescanFolderLastAccessTimes))
    handle(ordered.path, items.at(ordered.path));
  // Skips what the first pass did, so each item is handled once. The map is in path order, which
  // queues a folder's upload before those of the entries inside it.
  for (const auto& [path, item] : items)
    if (item.Op != Op::NeedReTriggerFetch) handle(path, item);
  return {};
}

zx::Status handleRescanAction(const std::shared_ptr<UserContext>& userContext, const std::string& path,
                              const std::string& trace, std::string_view logPrefix, const zx::log::Entry& logEntry,
                              const ActionItem& item) {
  const auto entry = logEntry.WithField("path", path)
                         .WithField("action", std::string(String(item.Op)))
                         .WithField("trace", trace);
  entry.Trace(msg(logPrefix, "handling rescan item"));
  const action a{userContext, path, trace, logPrefix, entry};
  switch (item.Op) {
    case Op::NeedUpload: handleRescanNeedUpload(a); return {};
    case Op::NeedUpdate: handleRescanNeedUpdate(a); return {};
    case Op::NeedDehydrate: return handleRescanNeedDehydrate(a);
    case Op::NeedReDownload: return handleRescanNeedReDownload(a, item);
    case Op::NeedReTriggerFetch: return handleRescanNeedReTriggerFetch(a, item);
    case Op::NeedEnablePopulateOnDemand: return handleRescanNeedEnablePopulateOnDemand(a);
    // The walk records Noop items for a cloud-locked user's entries.
    case Op::Noop: return {};
  }
  // Reached only by a value outside the enumeration, since each named Op returns above.
  return fail("unknown action");
}

// A check that fails counts as "gone": the caller skips the action and the item does not fail.
bool checkIfStillExists(const std::string& path, std::string_view logPrefix, const zx::log::Entry& logEntry) {
  auto exists = osutil::Exists(path);
  if (!exists) {
    logEntry.WithError(exists.error()).Error(msg(logPrefix, "failed to check path existence, skipping rescan action"));
    return false;
  }
  if (!*exists) {
    logEntry.Info(msg(logPrefix, "path no longer exists, skipping rescan action"));
    return false;
  }
  return true;
}

}  // namespace zx::skyfold::rescan
