/*
 * Brings a server-side create event to the local disk. handleCreateEvent makes a placeholder when
 * the path is free, fills the shared, link and permission caches, applies the permissions and then
 * tells the shell. When the path is taken, handleAlreadyExistsForCreateEvent treats the event as
 * the server's answer to an item created locally and has confirmCreatedOnServer set its flag. Both
 * routes can end by injecting an event into the local-change pipeline, which finishes the work as
 * if the user had touched the file.
 */
#include "provider/drive_interface/notification/create.hpp"

#include <fmt/format.h>

#include "proto/notification.pb.h"
#include "provider/cldapi/placeholders.hpp"
#include "provider/drive_interface/callback/post_transfer.hpp"
#include "provider/drive_interface/callback/server_caches.hpp"
#include "provider/drive_interface/callback/shell_notify.hpp"
#include "provider/drive_interface/identity/from_handle.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/osutil/open.hpp"
#include "provider/osutil/probes.hpp"
#include "provider/usercontext/trackers.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::notification {

namespace cf = platform::cfapi;

namespace {
constexpr std::string_view kConfirmedOnServer = "1";
}  // namespace

namespace {
// Sends a batch of one event, marked as of interest by hand. The trace joins both parts, so "t1"
// and "after_create_notification" give "t1-after_create_notification", which shows in the log
// where an event without a local change came from.
void injectLocalEvent(UserContext& userContext, const std::string& fullPath, watcher::Op action,
                      const std::string& trace, const std::string& suffix) {
  watcher::Event event{.Path = fullPath,
                       .Action = action,
                       .IsOfInterest = true,
                       .Trace = fmt::format("{}-{}", trace, suffix)};
  (void)userContext.ManualInjectChan.send(std::vector<watcher::Event>{std::move(event)}, userContext.Ctx);
}
}  // namespace

void injectLocalUpdate(UserContext& userContext, const std::string& fullPath, const std::string& trace,
                       const std::string& suffix) {
  injectLocalEvent(userContext, fullPath, watcher::Op::Update, trace, suffix);
}

void injectLocalCreate(UserContext& userContext, const std::string& fullPath, const std::string& trace,
                       const std::string& suffix) {
  injectLocalEvent(userContext, fullPath, watcher::Op::Create, trace, suffix);
}

// Links are handled as folders. The type is compared as exact text, so an empty or differently
// cased value ends in an error instead of leaving the item without its permissions unnoticed.
zx::Status applyNodeACLEnforcement(const std::string& fullPath, const std::string& fsType, bool hasWriteAccess,
                                   UserContext& userContext, const std::string& trace, const zx::log::Entry& logEntry) {
  if (fsType == "FILE") {
    if (auto applied = callback::ApplyACLForFile(fullPath, hasWriteAccess, userContext, trace, logEntry); !applied) {
      return zx::fail(applied.error().wrap("ApplyACLForFile failed"));
    }
    return {};
  }
  if (fsType == "DIR" || fsType == "LINK") {
    if (auto applied = callback::ApplyACLForFolder(fullPath, hasWriteAccess, "[CREATE_ACL_ENFORCE]", userContext, logEntry);
        !applied) {
      return zx::fail(applied.error().wrap("ApplyACLForFolder failed"));
    }
    return {};
  }
  return zx::fail(fmt::format("unknown entry type for ACL enforcement: {}", fsType));
}

zx::Status handleCreateEvent(UserContext& userContext, const ProcessedEvent& e, const std::string& fullPath,
                             const std::string& trace, const zx::log::Entry& logEntry,
                             const OpenFileCompletionFunc& openFileCompletion) {
  const zx::log::Entry log = logEntry.WithField("fullPath", fullPath);
  auto exists = osutil::Exists(fullPath);
  if (!exists) return zx::fail(exists.error().wrap("failed to Exists"));
  // An item already at the path is not a conflict by itself: it is normally the local file or
  // folder whose creation this event confirms. The other method decides that by comparing
  // identities.
  if (exists->has_value()) {
    return handleAlreadyExistsForCreateEvent(userContext, fullPath, e, trace, log, openFileCompletion);
  }

  auto created = placeholder::CreateAPlaceholder(
      e.baseNewDirPath,
      {.EntryInfo = e.EntryInfo, .RelativeName = e.relativeName, .FileSize = static_cast<std::int64_t>(e.fileSize)},
      log);
  if (!created) return zx::fail(created.error().wrap("failed to CreateAPlaceholder"));
  log.Info("[NOTIFICATION] created a placeholder");

  auto& trackers = *userContext.Trackers;
  if (placeholder::IsEntryShared(userContext, e.EntryInfo)) {
    trackers.PathToIsShared->Store(fullPath);
  } else {
    // The path may have belonged to a shared entry before, so a stale mark is removed rather than
    // left for the new item.
    trackers.PathToIsShared->Delete(fullPath);
  }
  // The delete-link and unshare handlers start from a collection's UUID and find its folder
  // through this map; without the entry they would skip their events.
  if (e.EntryInfo.DriveFSType == "LINK") userContext.CollUUIDToRoot.Store(e.EntryInfo.Info.LinkedCollUUID, fullPath);

  // Without node information the permission cache and the file's permissions stay as they are.
  // With it, all three flags go to the icon cache, but only the writer flag decides the
  // enforcement.
  if (e.ACLNodeInfo) {
    const auto& acl = *e.ACLNodeInfo;
    callback::updateIconPermCacheFromFlags(fullPath, acl.reader(), acl.viewer(), acl.writer(), userContext, log);
    if (auto enforced = applyNodeACLEnforcement(fullPath, e.EntryInfo.DriveFSType, acl.writer(), userContext, trace, log);
        !enforced) {
      return zx::fail(enforced.error().wrap("failed to apply read-only ACL enforcement for created node"));
    }
  }

  // The shell may ask for the item's icon as soon as it hears of it, so the caches above are
  // filled first.
  callback::NotifyShellForNewPlaceholder(fullPath, log);

  // The pin state is read back from the disk because it depends on the parent folder and is not
  // part of the event.
  auto info = placeholder::StandardInfoFromPath(fullPath);
  if (!info) return zx::fail(info.error().wrap("failed to StandardInfoFromPath"));
  // Under a pinned folder the new placeholder is pinned too; the pipeline fetches it as it
  // would after a local pin.
  if (info->PinState == cf::CF_PIN_STATE_PINNED) injectLocalUpdate(userContext, fullPath, trace, "create_under_pinned_dir");
  return {};
}

namespace {

// The server's confirmation of an item the provider created: its created-on-server flag
// becomes "1". Returns the identity after the step.
zx::Result<cldapi::EntryInfoRequest> confirmCreatedOnServer(UserContext& userContext, const std::string& fullPath,
                                                             const ProcessedEvent& e, const std::string& trace,
                                                             const zx::log::Entry& logEntry,
                                                             const osutil::OpenResult& opened) {
  // Clears the create record on each way out, errors included. A record left behind would make
  // handleLocalWriteEvent skip the path as still being created. It holds references to the
  // caller's context and path, so it must stay local to this call.
  struct ClearCreateJob {
    UserContext& user;
    const std::string& path;
    ~ClearCreateJob() { user.OnGoingLocalCreateJob.Delete(path); }
  } clearCreateJob{userContext, fullPath};

  auto isPlaceholder = placeholder::IsPlaceholderFromHandle(opened.Handle);
  if (!isPlaceholder) return zx::fail(isPlaceholder.error().wrap("IsPlaceholderFromHandle"));
  if (!*isPlaceholder) return zx::fail("Notification: already exist but not a placeholder");
  auto local = identity::EntryInfoFromHandle(opened.Handle);
  if (!local) return zx::fail(local.error().wrap("InfoFromHandle failed"));
  const bool isDir = opened.OpenedMode == osutil::OpenMode::OpenDirWithRead;
  // The identities are compared before anything is written, so an unrelated item that happens to
  // have the same path is not marked as confirmed.
  if (auto matched = placeholder::CheckMatchEntryInfo(e.EntryInfo, *local, !isDir); !matched) {
    return zx::fail(matched.error().wrap("checkMatchEntryInfo"));
  }
  // A repeated confirmation is an error: the first one turns the flag into "1", and the second
  // finds it there and stops before touching the in-sync state.
  if (local->Info.HasBeenCreatedOnServer == kConfirmedOnServer) return zx::fail("notification to create a node that already exists");
  if (auto updated = placeholder::UpdateMetaDataFromHandle(opened.Handle, fullPath, *local, logEntry,
                                                           {placeholder::WithHasBeenCreatedOnServer(std::string(kConfirmedOnServer))});
      !updated) {
    return zx::fail(updated.error().wrap("failed to UpdateIdentityFromPath"));
  }
  // The update above went to the placeholder on disk. The copy in memory is changed to match,
  // because it is returned and handed on to the open-file completion.
  local->Info.HasBeenCreatedOnServer = std::string(kConfirmedOnServer);
  if (isDir) {
    // A folder has no content that could have changed since it was sent, so it is marked without a
    // comparison.
    if (auto synced = cldapi::CfSetInSyncState(opened.Handle, cf::CF_IN_SYNC_STATE_IN_SYNC); !synced) {
      return zx::fail(synced.error().wrap("CfSetInSyncState failed"));
    }
  } else {
    // A write made in the created file's second shows only in the file's state (the identity
    // keeps whole seconds): the file is in sync only if it is still the one announced.
    if (auto sent = userContext.OnGoingLocalCreateJob.Load(fullPath)) {
      // SentFile is the file info recorded with the create job. Without a job there is nothing to
      // compare with, and the file is left unmarked for the injected re-check, which marks it if
      // the times agree.
      if (auto marked = placeholder::MarkInSyncIfUnchanged(opened.Handle, fullPath, sent->SentFile); !marked) {
        return zx::fail(marked.error().wrap("failed to mark the created file in sync"));
      }
    }
    // Out of flight before the re-check runs, or the re-check would skip the file as still
    // being created and a write made since would never be sent.
    userContext.OnGoingLocalCreateJob.Delete(fullPath);
    injectLocalUpdate(userContext, fullPath, trace, "after_create_notification");
  }
  return std::move(*local);
}

}  // namespace

// Confirms the item through an open handle, then runs the completion for files once the open call
// has returned. Folders have no such step, and an empty completion function is skipped.
zx::Status handleAlreadyExistsForCreateEvent(UserContext& userContext, const std::string& fullPath,
                                             const ProcessedEvent& e, const std::string& trace,
                                             const zx::log::Entry& logEntry,
                                             const OpenFileCompletionFunc& openFileCompletion) {
  auto done = osutil::OpenReturnValueClose<cldapi::EntryInfoRequest>(
      fullPath, [&](const osutil::OpenResult& opened) {
        return confirmCreatedOnServer(userContext, fullPath, e, trace, logEntry, opened);
      });
  if (done.Err) return zx::fail(done.Err->wrap(fmt::format("handleAlreadyExistsForCreateEvent failed for {}", fullPath)));
  if (done.Mode != osutil::OpenMode::OpenDirWithRead && openFileCompletion) {
    if (auto completed = openFileCompletion(fullPath, userContext, trace, "notification_save_as", logEntry, done.Value);
        !completed) {
      return zx::fail(completed.error().wrap("HandleOpenFileCompletion failed"));
    }
  }
  return {};
}

}  // namespace zx::skyfold::notification
