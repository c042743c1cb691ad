/*
 * Turns the cloud events of one notification into calls on EventHandlers, one event after another.
 * handleCloudEvents passes each to routeEvent, which resolves the local paths, applies the ignore
 * and cloud-lock checks, parses the event, and then either hands a hard failure straight to
 * HardFail or goes on to handleCloudEvent. That function applies the view-only checks and, except
 * for moves, requires the base directory to exist before handleEventWithBaseDirPath picks the
 * handler. Success also covers deliberate skips, so a returned error means that an event could not
 * be parsed, checked or handled.
 */
#include "provider/drive_interface/notification/router.hpp"

#include <fmt/format.h>

#include "proto/notification.pb.h"
#include "provider/drive_interface/callback/open_close.hpp"
#include "provider/drive_interface/notification/create.hpp"
#include "provider/drive_interface/notification/delete_events.hpp"
#include "provider/drive_interface/notification/hard_fail.hpp"
#include "provider/drive_interface/notification/lock_events.hpp"
#include "provider/drive_interface/notification/move_events.hpp"
#include "provider/drive_interface/notification/update.hpp"
#include "provider/osutil/probes.hpp"
#include "provider/telemetry/collector.hpp"
#include "provider/telemetry/options.hpp"
#include "provider/usercontext/trackers.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::notification {

using ::notification::CloudEvent;
using ::notification::EventType;

namespace {

// Path errors come first, then the skips, then the full parse in processEvent. A skipped event
// therefore returns success even if one of its other fields is malformed, because it never gets as
// far as that parse.
zx::Status routeEvent(const CloudEvent& event, UserContext& user, const std::string& syncRootPath,
                      const std::string& trace, const zx::log::Entry& logEntry, EventHandlers& handlers) {
  auto paths = processNotificationPathNodes(event, syncRootPath);
  if (!paths) return zx::fail(paths.error());
  const bool cloudLocked = user.IsCloudLocked();
  const int type = static_cast<int>(event.eventtype());
  // The redirect has to come before the ignore checks: they, the log fields and processEvent must
  // all see the placeholder path rather than the one the event names.
  if (cloudLocked && type == EventType::UPDATE_FILE) {
    paths->fullNewPath = resolveCloudLockedPath(user, event, paths->fullNewPath, logEntry);
  }
  if (user.IsPathIgnored(paths->fullNewPath)) {
    logEntry.WithField("fullNewPath", paths->fullNewPath).Info("[Notification] path is ignored, skipping");
    return {};
  }
  // One ignored end is enough to drop the event, so a move out of an ignored folder is skipped
  // even when its new path is not ignored. An empty old path is not looked up.
  if (!paths->fullOldPath.empty() && user.IsPathIgnored(paths->fullOldPath)) {
    logEntry.WithField("fullOldPath", paths->fullOldPath).Info("[Notification] old path is ignored, skipping");
    return {};
  }
  const zx::log::Entry log = logEntry.WithField("fullNewPath", paths->fullNewPath)
                                 .WithField("fullOldPath", paths->fullOldPath)
                                 .WithField("eventType", EventTypeName(type));
  if (cloudLocked && type != EventType::UPDATE_FILE) {
    log.Info("[Notification] user is in cloud lock, only processing UPDATE_FILE events, skipping");
    return {};
  }
  // The paths are passed in rather than taken from the event again, which is how a cloud-lock
  // redirect reaches the handler.
  auto processed = processEvent(event, paths->fullNewPath, paths->fullOldPath);
  if (!processed) return zx::fail(processed.error());
  // A hard failure leaves the normal path here: no view-only check, no base directory check and no
  // telemetry record. HardFail returns nothing, so the event counts as routed whatever the handler
  // did.
  if (event.status() == CloudEvent::HARD_FAILED) {
    handlers.HardFail(*processed, paths->fullNewPath, user, trace, log);
    return {};
  }
  log.Info("[Notification] Received notification");
  auto handled = handleCloudEvent(*processed, user, trace, log, handlers);
  // The record's options read both sides of the event: not built for a collector that is off.
  if (user.Telemetry && user.Telemetry->IsEnabled) {
    // Reached for handler failures and for skips inside handleCloudEvent alike, since `handled` is
    // only returned afterwards. Events dropped earlier in this function leave no record. Without
    // UserInfo the user ID is recorded as an empty string.
    user.Telemetry->RecordNotificationEvent(
        EventTypeName(type), user.UserInfo ? user.UserInfo->UserID : std::string(), paths->fullNewPath, trace,
        {telemetry::WithError(handled), telemetry::WithServerEventInfo(processed->EntryInfo)});
  }
  return handled;
}

}  // namespace

zx::Status EventHandlers::Create(Args e, const std::string& fullPath, UserContext& user, const std::string& trace,
                                 const zx::log::Entry& log) {
  // The callback goes through the virtual OpenFileCompletion, so a subclass that overrides only
  // that method still takes part in the default create handling. It captures a raw `this`: the
  // handlers object must outlive every use of the callback.
  return handleCreateEvent(user, e, fullPath, trace, log,
                           [this](const std::string& fullPath, UserContext& u, const std::string& t,
                                  const std::string& source, const zx::log::Entry& l,
                                  const cldapi::EntryInfoRequest& entryInfo) {
                             return OpenFileCompletion(fullPath, u, t, source, l, entryInfo);
                           });
}
zx::Status EventHandlers::UpdateFile(Args e, UserContext& user, const std::string& trace, const zx::log::Entry& log) {
  // Needs user.Trackers to be set. The clock is borrowed from the constructor's argument, so it
  // must live at least as long as these handlers.
  return handleUpdateEvent(e, user, trace, log, user.Trackers->FileUpdateTracker, *clock_);
}
zx::Status EventHandlers::Rename(Args e, const std::string& fullPath, UserContext& user, const std::string& trace,
                                 const zx::log::Entry& log) {
  return handleRenameEvent(fullPath, e, user, trace, log);
}
zx::Status EventHandlers::Move(Args e, UserContext& user, const std::string& trace, const zx::log::Entry& log) {
  return handleMoveEvent(e, user, trace, log);
}
zx::Status EventHandlers::Delete(Args e, UserContext& user, const std::string&, const zx::log::Entry& log) {
  return handleDeleteEvent(e, user, log);
}
zx::Status EventHandlers::Share(Args e, UserContext&, const std::string&, const zx::log::Entry& log) {
  return handleShareEvent(e, log);
}
zx::Status EventHandlers::Lock(Args e, UserContext& user, const std::string& trace, const zx::log::Entry& log) {
  return handleLockFileEvent(e, user, trace, log);
}
zx::Status EventHandlers::Unlock(Args e, UserContext& user, const std::string&, const zx::log::Entry& log) {
  return handleUnlockFileEvent(e, user, log);
}
void EventHandlers::HardFail(Args e, const std::string& fullNewPath, UserContext& user, const std::string& trace,
                             const zx::log::Entry& log) {
  // Uses the same kind of callback as Create, so both lead to one OpenFileCompletion override and
  // share its lifetime rule.
  handleHardFailNotification(e, fullNewPath, user, trace, log,
                             [this](const std::string& fullPath, UserContext& u, const std::string& t,
                                    const std::string& source, const zx::log::Entry& l,
                                    const cldapi::EntryInfoRequest& entryInfo) {
                               return OpenFileCompletion(fullPath, u, t, source, l, entryInfo);
                             });
}

zx::Status EventHandlers::OpenFileCompletion(const std::string& fullPath, UserContext& user, const std::string& trace,
                                             const std::string& lockSource, const zx::log::Entry& log,
                                             const cldapi::EntryInfoRequest& entryInfo) {
  return callback::HandleOpenFileCompletion(fullPath, user, trace, lockSource, log, entryInfo);
}

EventHandlers& DefaultEventHandlers() {
  // Constructed on the first call, which the language makes thread-safe, then shared by every
  // caller that passes no handlers of its own. User state therefore belongs in the UserContext
  // argument, not in this object.
  static EventHandlers handlers;
  return handlers;
}

zx::Status handleCloudEvents(const ::notification::Notification& n, UserContext& user, const std::string& trace,
                             const zx::log::Entry& logEntry, EventHandlers& handlers) {
  const std::string syncRootPath = user.UserInfo ? user.UserInfo->SyncRootPath : std::string();
  for (const auto& event : n.cloud_events()) {
    // An error ends here as a log record, so one bad event cannot hold back those after it. The
    // function returns success in every case; callers cannot learn from the status that an event
    // failed.
    if (auto routed = routeEvent(event, user, syncRootPath, trace, logEntry, handlers); !routed) {
      logEntry.WithError(routed.error()).Error("[CLOUD EVENT]");
    }
  }
  return {};
}

std::string resolveCloudLockedPath(UserContext& user, const CloudEvent& event, const std::string& fullNewPath,
                                   const zx::log::Entry& logEntry) {
  // The length check keeps the copy below within `id`. An entry UUID of any other length simply
  // means no redirect, and the event keeps its own path.
  if (event.entryuuid().size() != 16) return fullNewPath;
  zx::uuid::Bytes id{};
  std::copy(event.entryuuid().begin(), event.entryuuid().end(), id.begin());
  auto redirected = user.CloudLockedPlaceholderMap.Load(zx::uuid::format(id));
  // No stored placeholder and an empty stored path are treated alike, so an empty path never
  // replaces the real one.
  if (!redirected || redirected->empty()) return fullNewPath;
  logEntry.WithField("originalPath", fullNewPath)
      .WithField("cloudLockedPath", *redirected)
      .Info("[Notification] redirecting UPDATE_FILE to cloud-locked placeholder path");
  return *redirected;
}

zx::Status handleCloudEvent(const ProcessedEvent& e, UserContext& user, const std::string& trace,
                            const zx::log::Entry& logEntry, EventHandlers& handlers) {
  const std::string fullPath = e.FullPath();
  switch (e.eventType) {
    case EventType::UPDATE_MOVE:
      // A move has two ends, and either one under a view-only path drops it. It also returns
      // before the base directory check further down, so Move is called whether or not the
      // target's directory exists.
      if (user.Trackers->IsUnderViewOnly(e.fullOldPath)) {
        logEntry.WithField("fullOldPath", e.fullOldPath).Info("[Notification] moving from view-only path, skipping");
        return {};
      }
      if (user.Trackers->IsUnderViewOnly(fullPath)) {
        logEntry.WithField("fullNewPath", fullPath).Info("[Notification] moving to view-only path, skipping");
        return {};
      }
      return handlers.Move(e, user, trace, logEntry);
    case EventType::CREATE:
    case EventType::UPDATE_FILE:
    case EventType::UPDATE_RENAME:
    case EventType::DELETE:
    case EventType::UPDATE_SHARE:
    case EventType::LOCK_FILE:
    case EventType::UNLOCK_FILE: {
      const zx::log::Entry log = logEntry.WithField("fullPath", fullPath);
      if (user.Trackers->IsUnderViewOnly(fullPath)) {
        log.Info("[Notification] path is view-only, skipping");
        return {};
      }
      // A failed probe is an error, while a directory known to be missing is a quiet skip. With
      // only Reports on disk, an event for Missing\d.txt is logged and returns success.
      auto base = osutil::Exists(e.baseNewDirPath);
      if (!base) return zx::fail(base.error().wrap("Error checking if dir exists"));
      if (!*base) {
        log.Info("[Notification] baseDirPath does not exist, skipping");
        return {};
      }
      return handleEventWithBaseDirPath(e, fullPath, user, trace, log, handlers);
    }
    default:
      return zx::fail(zx::Error(fmt::format("Unknown event type: {}", EventTypeName(e.eventType))));
  }
}

zx::Status handleEventWithBaseDirPath(const ProcessedEvent& e, const std::string& fullPath, UserContext& user,
                                      const std::string& trace, const zx::log::Entry& logEntry,
                                      EventHandlers& handlers) {
  switch (e.eventType) {
    case EventType::CREATE:
      return handlers.Create(e, fullPath, user, trace, logEntry);
    case EventType::UPDATE_FILE:
      // The mismatch is logged at error level but returned as success, so it does not show up as a
      // failed event in handleCloudEvents.
      if (e.EntryInfo.DriveFSType != "FILE") {
        logEntry.WithField("DriveFSType", e.EntryInfo.DriveFSType)
            .Error("[Notification] unexpected DriveFSType for UPDATE_FILE event");
        return {};
      }
      return handlers.UpdateFile(e, user, trace, logEntry);
    case EventType::UPDATE_RENAME:
      return handlers.Rename(e, fullPath, user, trace, logEntry);
    case EventType::DELETE:
      return handlers.Delete(e, user, trace, logEntry);
    case EventType::UPDATE_SHARE:
      return handlers.Share(e, user, trace, logEntry);
    case EventType::LOCK_FILE:
      return handlers.Lock(e, user, trace, logEntry);
    case EventType::UNLOCK_FILE:
      return handlers.Unlock(e, user, trace, logEntry);
    // UPDATE_MOVE also lands here if passed in directly, because handleCloudEvent dispatches moves
    // itself. A new event type needs a case in both switches to reach a handler.
    default:
      return zx::fail(zx::Error(fmt::format("Unsupported event type: {}", EventTypeName(e.eventType))));
  }
}

}  // namespace zx::skyfold::notification
