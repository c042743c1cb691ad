/*
 * Takes one local job through its checks, hands it to the create or write step, and reports the
 * outcome. Ignored paths and, under the cloud lock, everything but updates end early as successes,
 * so a skipped job does not look like a failure to the caller. The item's folder must then be a
 * placeholder before the action itself is considered. Whatever the outcome, the event is recorded
 * in telemetry with its duration and result, and the same result goes back to the caller.
 */
#include <chrono>

#include <fmt/format.h>

#include "common/elapsed.hpp"
#include "common/winpath.hpp"
#include "provider/drive_interface/local_changes_handler/handler.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/telemetry/options.hpp"

namespace zx::skyfold::local_changes_handler {

namespace {

Status dispatchByKind(localChangesHandler& handler, UserContext& user, const log::Entry& entry, LocalJob& job) {
  const auto& event = job.Event;
  if (user.IsPathIgnored(event.Path)) {
    entry.Info("[LOCAL_EVENT] path is in ignore list, skipping");
    return {};
  }
  if (user.IsCloudLocked() && event.Action != watcher::Op::Update) {
    entry.Info("[LOCAL_EVENT] Cloud_Locked_ON, only handling update events, skipping");
    return {};
  }
  // A new item's identity is drawn from its folder's, so a Create reads it with the test.
  const std::string parent = winpath::dir(event.Path);
  placeholder::FolderFacts folder;
  if (event.Action == watcher::Op::Create) {
    auto facts = placeholder::PlaceholderAndEntryInfoFromPath(parent);
    if (!facts) return fail(facts.error().wrap("failed to check if parent is a placeholder"));
    folder = std::move(*facts);
  } else {
    // An Update needs only the yes or no, so the folder's identity stays unread and EntryInfo
    // keeps its default, which the Update branch below does not use.
    auto isPlaceholder = placeholder::IsPlaceholderFromPath(parent);
    if (!isPlaceholder) return fail(isPlaceholder.error().wrap("failed to check if parent is a placeholder"));
    folder.IsPlaceholder = *isPlaceholder;
  }
  if (!folder.IsPlaceholder) return fail(placeholder::kErrParentNotAPlaceholder);
  entry.Trace("[LOCAL_EVENT] handling local event");
  switch (event.Action) {
    // The pointer is to a local of this call, so the create step may use it only until it returns.
    case watcher::Op::Create: return handler.handleLocalCreateEvent(entry, event, &folder.EntryInfo);
    case watcher::Op::Update: return handler.handleLocalWriteEvent(entry, event);
    default: return fail(fmt::format("unknown action: {}", watcher::OpString(event.Action)));
  }
}

}  // namespace

Status localChangesHandler::handleLocalEvent(LocalJob& localEventJob) {
  const auto& event = localEventJob.Event;
  const auto start = std::chrono::steady_clock::now();
  const auto entry = jobLogEntry(logEntry_, event);
  auto result = dispatchByKind(*this, *userContext_, entry, localEventJob);
  userContext_->Telemetry->RecordLocalChangesEvent(std::string(watcher::OpString(event.Action)), MillisSince(start),
                                                   userContext_->UserInfo->UserID, event.Path, event.Trace,
                                                   {telemetry::WithError(result)});
  return result;
}

}  // namespace zx::skyfold::local_changes_handler
