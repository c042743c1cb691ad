/*
 * Repairs the local side after a cloud event reports that a create or file update sent from here
 * has failed for good. handleHardFailNotification picks a handler by event type; the handler drops
 * the in-flight job from the UserContext, records telemetry before and after, and chooses a repair
 * from the error text. A create repair also weighs the local identity against the server's by
 * UUID, version and time. A repair that sends a change again puts it back into the pipeline
 * through injectLocalCreate or injectLocalUpdate, and this happens after the job is dropped and
 * after new metadata is written.
 */
#include "provider/drive_interface/notification/hard_fail.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/hex.hpp"
#include "common/rfc3339.hpp"
#include "platform/fs/fs.hpp"
#include "proto/notification.pb.h"
#include "provider/drive_interface/notification/update.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/drive_interface/placeholder/restore.hpp"
#include "provider/telemetry/collector.hpp"
#include "provider/telemetry/options.hpp"
#include "provider/usercontext/trackers.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::notification {

using ::notification::EventType;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::string_view kHardFailTag = "[HARD_FAIL] ";
constexpr std::string_view kHardFailUpdateTag = "[HARD_FAIL_UPDATE] ";
constexpr std::string_view kHardFailCreateTag = "[HARD_FAIL_CREATE] ";
constexpr std::string_view kSameEntryUUIDTag = "[NAME_CONFLICT_SAME_UUID] ";
constexpr std::string_view kRestoreStateLostTag = "[RESTORE_PLACEHOLDER_STATE_LOST] ";
// Reaches the end of the trace of a re-injected change: trace "notification-abc123" comes out as
// "notification-abc123-after_hard_fail", so a retry can be told from the first attempt.
constexpr std::string_view kAfterHardFail = "after_hard_fail";
constexpr std::string_view kHardFailLockSource = "notification_hard_fail";
constexpr std::string_view kHardFailConfirmedOnServer = "1";

std::string hardFailTagged(std::string_view tag, std::string_view message) { return std::string(tag) + std::string(message); }

// A user context without UserInfo gives an empty ID, so telemetry is still recorded instead of a
// null pointer being read.
std::string userIDOf(const UserContext& user) { return user.UserInfo ? user.UserInfo->UserID : std::string(); }

// Identities carry 32-byte versions; anything else is shown with its length so a short or
// missing version is told apart from a real one.
std::string versionText(const std::vector<std::uint8_t>& version) {
  // Three bytes 01 02 03 come out as "010203 (3 bytes)" and an empty version as " (0 bytes)",
  // while a 32-byte one is bare hex.
  if (version.size() == 32) return zx::hex::encode(version);
  return fmt::format("{} ({} bytes)", zx::hex::encode(version), version.size());
}

// A template because the local side differs by caller: the update handler passes the tracked write
// job, the create handler the identity read from the placeholder. Does nothing when the user has
// no telemetry collector.
template <class Local>
void record(UserContext& user, std::string eventType, const std::string& path, const std::string& trace,
            const std::optional<zx::Error>& err, const Local& local, const ProcessedEvent& event) {
  if (!user.Telemetry) return;
  user.Telemetry->RecordNotificationEvent(std::move(eventType), userIDOf(user), path, trace,
                                          {telemetry::WithError(err), telemetry::WithLocalEventInfo(local),
                                           telemetry::WithServerEventInfo(event.EntryInfo)});
}

// Turns a handler's status into the optional error that record takes; success becomes nullopt,
// which leaves the error of the HANDLED record empty.
std::optional<zx::Error> errorOf(const zx::Status& status) {
  if (status) return std::nullopt;
  return status.error();
}

// Last step of the create repairs that keep the file in place, run once the metadata is written.
// An empty callback counts as success, so callers need not test for one. The callback is given the
// server's entry, not the local one.
zx::Status completeOpen(const std::string& path, UserContext& user, const std::string& trace,
                        const zx::log::Entry& log, const ProcessedEvent& event,
                        const OpenFileCompletionFunc& openFileCompletion) {
  if (!openFileCompletion) return {};
  if (auto done = openFileCompletion(path, user, trace, std::string(kHardFailLockSource), log, event.EntryInfo); !done) {
    return zx::fail(done.error().wrap("failed to handle open file completion"));
  }
  return {};
}

}  // namespace

// Matching is by case-sensitive substring, so the order of the tests matters. "NAME_CONFLICT
// (method=CREATE, err=CONFLICT)" holds two known texts and is a name conflict because that test
// runs first. With no match, or an empty string, kind keeps its default of Unsupported.
hardFailCreateError parseHardFailCreateError(std::string_view errString) {
  // The text is copied because errString is only a view, and the result may outlive what it points
  // to.
  hardFailCreateError parsed{.raw = std::string(errString)};
  if (errString.find("TimeMismatch") != std::string_view::npos) {
    parsed.kind = hardFailCreateErrorTimeMismatch;
  } else if (errString.find("NAME_CONFLICT") != std::string_view::npos) {
    parsed.kind = hardFailCreateErrorNameConflict;
  } else if (errString.find("(method=CREATE, err=CONFLICT)") != std::string_view::npos) {
    parsed.kind = hardFailCreateErrorEntryIDConflict;
  }
  return parsed;
}

void handleHardFailNotification(const ProcessedEvent& event, const std::string& fullNewPath, UserContext& userContext,
                                const std::string& trace, const zx::log::Entry& logEntry,
                                const OpenFileCompletionFunc& openFileCompletion) {
  logEntry.Warn(hardFailTagged(kHardFailTag, "Received notification with hard failed status"));
  // Only creates and file updates have a repair. Any other type is logged with its name and
  // changes nothing, neither the trackers nor the file.
  switch (event.eventType) {
    case EventType::CREATE:
      if (auto handled = handleHardFailCreateNotification(event, fullNewPath, userContext, trace, logEntry,
                                                          openFileCompletion);
          !handled) {
        logEntry.WithError(handled.error()).Error(hardFailTagged(kHardFailTag, "failed to handle hard fail create notification"));
      }
      return;
    case EventType::UPDATE_FILE:
      // The update handler gets no openFileCompletion: that callback belongs to the create repairs
      // alone.
      if (auto handled = handleHardFailUpdateNotification(event, fullNewPath, userContext, trace, logEntry); !handled) {
        logEntry.WithError(handled.error()).Error(hardFailTagged(kHardFailTag, "failed to handle hard fail update notification"));
      }
      return;
    default:
      logEntry.WithField("eventType", EventTypeName(event.eventType)).Error(hardFailTagged(kHardFailTag, "unsupported event type"));
  }
}

zx::Status handleHardFailUpdateNotification(const ProcessedEvent& event, const std::string& path,
                                            UserContext& userContext, const std::string& trace,
                                            const zx::log::Entry& logEntry) {
  const zx::log::Entry log = logEntry.WithField("error", event.errString);
  log.Warn(hardFailTagged(kHardFailUpdateTag, "processing"));
  // The lookup takes the failed version as well as the path, since a file renamed on the server
  // has its job under the new path while the event still names the old one.
  auto found = writeInFlightReportedAt(userContext, path, event.EntryInfo.Info.Version);
  if (!found) {
    log.Warn(hardFailTagged(kHardFailUpdateTag, "no local write job tracker found"));
    return {};
  }
  // Both names refer into found, which has to stay in scope until the second record below. current
  // is where the file is now and may differ from path, so everything after this point works with
  // current.
  const auto& [current, job] = *found;
  record(userContext, "HARD_FAIL_UPDATE_RECEIVED", current, trace, zx::Error(event.errString), job, event);
  log.Warn(hardFailTagged(kHardFailUpdateTag, "removing from OnGoingLocalWriteJob"));
  // Deleted under current, not path: after a rename the old path may hold the job of another save,
  // which must go on. It also has to come before the injection, or the file would still count as
  // having a job in flight when the new update arrives.
  userContext.OnGoingLocalWriteJob.Delete(current);
  // Stays empty when the failure was answered with a new update; it is filled only for an error
  // text with no repair.
  std::optional<zx::Error> outcome;
  // Tested before the error text, so a renamed file is checked again whatever the failure was. A
  // save sent as a.txt that fails with VERSION_MISMATCH while the file is now renamed.txt leads to
  // an update for renamed.txt.
  if (current != path) {
    // The rename may be why the save failed: its file left the path the drive client reads, or
    // the rename's version overtook the one the save was based on. The write handler decides
    // again from the file where it is now, so an unsent edit is not left without an update.
    log.WithField("currentPath", current)
        .Warn(hardFailTagged(kHardFailUpdateTag, "the file was renamed on the server meanwhile, checking it again there"));
    injectLocalUpdate(userContext, current, trace, std::string(kAfterHardFail));
  } else if (event.errString.find("TimeMismatch") != std::string::npos) {
    injectLocalUpdate(userContext, path, trace, std::string(kAfterHardFail));
  } else {
    // Nothing is sent again for other errors, such as a locked file. With the job gone, the next
    // save of the file is no longer held back by this one.
    outcome = zx::Error(fmt::format("unhandled hard fail update error: {}", event.errString));
  }
  record(userContext, "HARD_FAIL_UPDATE_HANDLED", current, trace, outcome, job, event);
  return {};
}

zx::Status handleHardFailCreateNotification(const ProcessedEvent& event, const std::string& path,
                                            UserContext& userContext, const std::string& trace,
                                            const zx::log::Entry& logEntry,
                                            const OpenFileCompletionFunc& openFileCompletion) {
  const zx::log::Entry log = logEntry.WithField("error", event.errString);
  log.Warn(hardFailTagged(kHardFailCreateTag, "removing from OnGoingLocalCreateJob"));
  // Comes before the first step that can fail, so the path is released even when the identity
  // cannot be read or the repair fails.
  userContext.OnGoingLocalCreateJob.Delete(path);

  auto local = placeholder::EntryInfoFromPath(path);
  // Returns before any telemetry, because both records below need the local identity.
  if (!local) return zx::fail(local.error().wrap("failed to get local entry info from path"));
  // local is a snapshot taken before the repair and is not read again, so the RECEIVED and HANDLED
  // records both show the identity the create was sent with, even if the repair has since replaced
  // it.
  record(userContext, "HARD_FAIL_CREATE_RECEIVED", path, trace, zx::Error(event.errString), *local, event);

  const hardFailCreateError parsed = parseHardFailCreateError(event.errString);
  zx::Status outcome;
  // Each case either leaves outcome as success or stores its error there instead of returning, so
  // that the HANDLED record below is written on every path through the switch.
  switch (parsed.kind) {
    case hardFailCreateErrorTimeMismatch:
      log.Info(hardFailTagged(kHardFailCreateTag, "time mismatch, retrying the local create"));
      injectLocalCreate(userContext, path, trace, std::string(kAfterHardFail));
      break;
    case hardFailCreateErrorNameConflict:
      outcome = restorePlaceholderStateLost(path, *local, event, userContext, trace, log, openFileCompletion);
      break;
    case hardFailCreateErrorEntryIDConflict:
      // The server already has an entry with this ID. Only if it is this very entry can the two be
      // reconciled; with another UUID the file and its identity are left untouched and the
      // mismatch is returned as an error.
      if (local->Info.EntryUUID == event.EntryInfo.Info.EntryUUID) {
        outcome = nameConflictWithSameEntryUUID(path, *local, event, userContext, trace, log, openFileCompletion);
      } else {
        outcome = zx::fail(fmt::format("got create id conflict but EntryUUID mismatch: local={} server={}",
                                       zx::uuid::format(local->Info.EntryUUID),
                                       zx::uuid::format(event.EntryInfo.Info.EntryUUID)));
      }
      break;
    case hardFailCreateErrorUnsupported:
      log.WithField("error", parsed.raw).Error(hardFailTagged(kHardFailCreateTag, "unsupported hard fail create error"));
      outcome = zx::fail(fmt::format("unsupported error: {}", parsed.raw));
      break;
  }
  record(userContext, "HARD_FAIL_CREATE_HANDLED", path, trace, errorOf(outcome), *local, event);
  return outcome;
}

// Settles a name that the server holds under its own entry. The modification times decide: a newer
// server entry sends the local file through a restore with backup, otherwise the local file takes
// over the server's identity and goes out as that entry's next version.
zx::Status restorePlaceholderStateLost(const std::string& path, const cldapi::EntryInfoRequest& localEntryInfo,
                                       const ProcessedEvent& event, UserContext& userContext,
                                       const std::string& trace, const zx::log::Entry& logEntry,
                                       const OpenFileCompletionFunc& openFileCompletion) {
  const auto& server = event.EntryInfo;
  logEntry.WithField("localEntryUUID", zx::uuid::format(localEntryInfo.Info.EntryUUID))
      .WithField("serverEntryUUID", zx::uuid::format(server.Info.EntryUUID))
      .Warn(hardFailTagged(kRestoreStateLostTag, "Local and server EntryUUID do not match"));

  // Strictly older only: with equal times the local file stays and adopts the server's entry. The
  // restore branch queues no update and does not run the open-file completion.
  if (localEntryInfo.Info.LastLocalFSUpdate < server.Info.LastLocalFSUpdate) {
    auto restored = placeholder::PerformRestore(
        userContext.Ctx, userContext, path, kRestoreStateLostTag, logEntry,
        {placeholder::WithBackUpReason(placeholder::BackupReason::NameConflict),
         placeholder::WithOpenParentAfterRestore(false)});
    if (restored.Err) return zx::fail(restored.Err->wrap("failed to perform restore for placeholder state lost"));
    logEntry.WithField("backupPath", restored.BackupPath)
        .Info(hardFailTagged(kRestoreStateLostTag, "performed restore for placeholder state lost with unsaved changes"));
    return {};
  }

  // The file keeps its own bytes and size: they are the newer content, sent next as the
  // entry's next version. The server's size would cut them. The identity's time must read as
  // older than the file's, or a save in the server's second would count as unchanged.
  const Clock::time_point identityTime =
      std::min<Clock::time_point>(server.Info.LastLocalFSUpdate,
                                  std::chrono::floor<std::chrono::seconds>(localEntryInfo.Info.LastLocalFSUpdate) -
                                      std::chrono::seconds(1));
  // For a local time of 12:00:05.4 and a server time of 12:00:05.0, identityTime is the earlier of
  // 12:00:05 and 12:00:04, so 12:00:04; a server time of 12:00:02 would be kept. WithoutOSChtimes
  // leaves the file's own time alone, which must remain the later one for the update below to see
  // a change.
  if (auto updated = placeholder::UpdateMetaDataFromPath(
          path, localEntryInfo, logEntry,
          {placeholder::WithEntryUUID(server.Info.EntryUUID),
           placeholder::WithHasBeenCreatedOnServer(std::string(kHardFailConfirmedOnServer)),
           placeholder::WithVersion(server.Info.Version), placeholder::WithLastModTime(identityTime),
           placeholder::WithoutOSChtimes()});
      !updated) {
    return zx::fail(updated.error().wrap("failed to update metadata from path"));
  }
  // Queued only after the metadata is written, so the update is built on the server's UUID and
  // version and not on the identity that was refused.
  injectLocalUpdate(userContext, path, trace, std::string(kAfterHardFail));
  return completeOpen(path, userContext, trace, logEntry, event, openFileCompletion);
}

// The server has this same entry, so what is left to settle is whose content is newer. Equal
// versions need only the confirmation. With different versions the times decide between
// dehydrating to the server's version and sending the local file again.
zx::Status nameConflictWithSameEntryUUID(const std::string& path, const cldapi::EntryInfoRequest& localEntryInfo,
                                         const ProcessedEvent& event, UserContext& userContext,
                                         const std::string& trace, const zx::log::Entry& logEntry,
                                         const OpenFileCompletionFunc& openFileCompletion) {
  auto stat = platform::fs::Stat(path);
  if (!stat) return zx::fail(stat.error().wrap(fmt::format("failed to stat file: {}", path)));
  // Cut to whole seconds before it is compared with the placeholder's time. With a placeholder
  // time of 12:00:05, a file time of 12:00:05.9 becomes 12:00:05 and counts as unchanged, while
  // 12:00:06.1 counts as unsaved changes. The cast is needed because the clock's tick may be
  // coarser than a nanosecond.
  const auto osModTime = std::chrono::floor<std::chrono::seconds>(
      Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(stat->mtime_ns))));
  const auto& server = event.EntryInfo;
  const auto placeholderModTime = localEntryInfo.Info.LastLocalFSUpdate;
  const auto serverModTime = server.Info.LastLocalFSUpdate;
  logEntry.WithField("osModTime", zx::rfc3339::format_utc(osModTime))
      .WithField("placeholderModTime", zx::rfc3339::format_utc(placeholderModTime, zx::rfc3339::Fraction::trimmed))
      .WithField("serverModTime", zx::rfc3339::format_utc(serverModTime, zx::rfc3339::Fraction::trimmed))
      .WithField("serverVersion", versionText(server.Info.Version))
      .WithField("localVersion", versionText(localEntryInfo.Info.Version))
      .Info(hardFailTagged(kSameEntryUUIDTag, "comparing mod times"));
  const bool unsavedChanges = osModTime > placeholderModTime;

  if (localEntryInfo.Info.Version == server.Info.Version) {
    logEntry.Info(hardFailTagged(kSameEntryUUIDTag, "local and server versions match, updating metadata"));
    // No size from the server: the local bytes are this version's or newer ones.
    if (auto updated = placeholder::UpdateMetaDataFromPath(
            path, localEntryInfo, logEntry,
            {placeholder::WithHasBeenCreatedOnServer(std::string(kHardFailConfirmedOnServer)),
             placeholder::WithVersion(server.Info.Version), placeholder::WithoutOSChtimes()});
        !updated) {
      return zx::fail(updated.error().wrap("UpdateMetaDataFromPath"));
    }
    // Decided from the times read before the metadata update, so that update cannot hide the
    // change. An unchanged file is only confirmed and nothing is sent.
    if (unsavedChanges) {
      logEntry.Info(hardFailTagged(kSameEntryUUIDTag, "local file has unsaved changes, queueing local update"));
      injectLocalUpdate(userContext, path, trace, std::string(kAfterHardFail));
    }
    return completeOpen(path, userContext, trace, logEntry, event, openFileCompletion);
  }

  // Reached only with different versions. Equal times do not enter here; they fall through to the
  // branch that sends the local file.
  if (placeholderModTime < serverModTime) {
    if (unsavedChanges) return zx::fail("unimplemented: [CONFLICT] unsaved changes, server modTime is newer");
    logEntry.Info(hardFailTagged(kSameEntryUUIDTag, "no unsaved changes, server modTime is newer, DehydrateAndUpdate"));
    auto info = placeholder::StandardInfoFromPath(path);
    if (!info) return zx::fail(info.error().wrap("InfoFromPath"));
    // Done before the dehydration, so a failure here returns while the local bytes are still on
    // disk.
    if (auto marked = placeholder::markSyncStateFromPath(path, platform::cfapi::CF_IN_SYNC_STATE_IN_SYNC); !marked) {
      return zx::fail(marked.error().wrap("failed to mark in sync from path"));
    }
    // The one branch that takes the server's size and time along with its version, because the
    // content will now come from the server. Trackers is dereferenced, so it must be set.
    if (auto dehydrated = placeholder::DehydrateAndUpdate(
            path, *userContext.Trackers, *info, localEntryInfo, logEntry,
            {placeholder::WithHasBeenCreatedOnServer(std::string(kHardFailConfirmedOnServer)),
             placeholder::WithVersion(server.Info.Version), placeholder::WithFileSize(event.fileSize),
             placeholder::WithLastModTime(serverModTime), placeholder::WithoutOSChtimes()});
        !dehydrated) {
      return zx::fail(dehydrated.error().wrap("failed to dehydrate and update placeholder"));
    }
    return completeOpen(path, userContext, trace, logEntry, event, openFileCompletion);
  }

  logEntry.Info(hardFailTagged(kSameEntryUUIDTag, "local create request modTime is same or after server modTime"));
  // Only the confirmation is written. The local version stays in the identity, because the bytes
  // on disk are not the server's version.
  if (auto updated = placeholder::UpdateMetaDataFromPath(
          path, localEntryInfo, logEntry,
          {placeholder::WithHasBeenCreatedOnServer(std::string(kHardFailConfirmedOnServer)), placeholder::WithoutOSChtimes()});
      !updated) {
    return zx::fail(updated.error().wrap("failed to update HasBeenCreatedOnServer field"));
  }
  // Sent whether or not the file changed since its last sync: the versions differ, so the server
  // does not have this content yet.
  injectLocalUpdate(userContext, path, trace, std::string(kAfterHardFail));
  return completeOpen(path, userContext, trace, logEntry, event, openFileCompletion);
}

}  // namespace zx::skyfold::notification
