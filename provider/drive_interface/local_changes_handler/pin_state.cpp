/*
 * Turns the pin state of a changed placeholder into work. A file is acted on at once: hydrated,
 * dehydrated or taken off the hydrate queue. A folder is fanned out instead:
 * injectEventForDirEntries asks a predicate about its entries and puts an Update event for the
 * chosen ones on the manual inject priority queue, where another thread picks them up. A pinned
 * folder may also get a background fetch of its own, queued after those events. A pin state other
 * than pinned, unpinned or unspecified is an error for both.
 */
#include <chrono>

#include "provider/drive_interface/local_changes_handler/handler.hpp"
#include "provider/drive_interface/local_changes_handler/pin.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/logging/trace.hpp"
#include "provider/osutil/entries.hpp"

namespace zx::skyfold::local_changes_handler {

namespace {

namespace cf = platform::cfapi;

constexpr std::string_view kPinCheckPrefix = "[PIN_CHECK] ";
constexpr std::string_view kPinPrefix = "[PIN] ";
constexpr std::string_view kUnpinPrefix = "[UNPIN] ";
// Shared by the file and the folder switch, so both refuse a state with the same text.
constexpr std::string_view kInvalidPinState = "local UPDATE event: invalid placeholder pin state";

std::string withPrefix(std::string_view prefix, std::string_view text) { return std::string(prefix).append(text); }

// Takes the arguments of PinEventPredicate so that it can stand in for ShouldInjectPinEvent. The
// sizes are ignored on purpose: a file with nothing on disk may still have a hydration under way,
// which its own unpin event cancels.
bool shouldInjectUnpinEvent(UserContext&, std::int64_t, std::int64_t, const std::string&, const std::string&,
                            std::string_view, const log::Entry&) {
  return true;
}

}  // namespace

bool ShouldInjectPinEvent(UserContext&, std::int64_t onDiskDataSize, std::int64_t logicalSize,
                          const std::string& fullPath, const std::string& trace, std::string_view logPrefix,
                          const log::Entry& logEntry) {
  // injectEventForDirEntries passes folders with a logical size of 0, so this covers them as well
  // as empty files. Without it, 0 >= 0 below would skip both.
  if (onDiskDataSize == 0 && logicalSize == 0) return true;
  const auto entry = logEntry.WithField("onDiskDataSize", onDiskDataSize)
                         .WithField("logicalSize", logicalSize)
                         .WithField("fullPath", fullPath)
                         .WithField("trace", trace);
  // With a logical size of 100, both 100 and 150 bytes on disk skip the event, while 40 bytes
  // inject it.
  if (onDiskDataSize >= logicalSize) {
    entry.Debug(withPrefix(logPrefix, "onDiskDataSize == logicalSize, skip pin event"));
    return false;
  }
  entry.Debug(withPrefix(logPrefix, "onDiskDataSize < logicalSize, inject pin event"));
  return true;
}

// Uses the pin state the caller has already read into standardInfo; it is not read again here. For
// files, fileInfo.size serves as the logical size.
Status localChangesHandler::processPinState(const platform::fs::FileInfo& fileInfo, const log::Entry& logEntry,
                                            const watcher::Event& event,
                                            const cldapi::PlaceholderStandardInfo& standardInfo,
                                            const cldapi::EntryInfoRequest& entryInfo) {
  if (fileInfo.is_dir) return processPinStateDir(logEntry, event, standardInfo, entryInfo);
  logEntry.Trace(withPrefix(kPinCheckPrefix, "checking placeholder state"));
  switch (standardInfo.PinState) {
    case cf::CF_PIN_STATE_PINNED:
      // For a file with content, success means only that a job was queued or none was needed; a
      // hydration that fails later does not show in this status.
      return HandlePinnedStateAsync(*userContext_, standardInfo.OnDiskDataSize, fileInfo.size, event.Path, event.Trace,
                                    logEntry, entryInfo);
    case cf::CF_PIN_STATE_UNPINNED:
      logEntry.Debug(withPrefix(kPinCheckPrefix, "pin state is UNPINNED, dehydrating if necessary"));
      // Cancelled before the dehydration, because a hydration of the same path would work against
      // it.
      userContext_->CancelHydratingFile(event.Path, logEntry);
      if (auto dehydrated = placeholder::DehydrateFromPath(event.Path, logEntry); !dehydrated)
        return fail(dehydrated.error().wrap("failed to dehydrate placeholder at path " + event.Path));
      return {};
    case cf::CF_PIN_STATE_UNSPECIFIED:
      // Drops only the queued out-of-band hydration. What is already on disk stays, as an
      // unspecified state asks for neither hydration nor dehydration.
      userContext_->CancelHydrateOutOfBandFile(event.Path, logEntry);
      logEntry.Trace(withPrefix(kPinCheckPrefix, "pin state is UNSPECIFIED, skipping"));
      return {};
    default:
      return fail(std::string(kInvalidPinState));
  }
}

// Works on the folder's entries through events instead of hydrating or dehydrating them here, so
// this call does not wait for their data.
Status localChangesHandler::processPinStateDir(const log::Entry& logEntry, const watcher::Event& event,
                                               const cldapi::PlaceholderStandardInfo& standardInfo,
                                               const cldapi::EntryInfoRequest& entryInfo) {
  const std::string& path = event.Path;
  switch (standardInfo.PinState) {
    case cf::CF_PIN_STATE_UNSPECIFIED:
      // The entries get no events in this state; only the folder's own pending fetch is withdrawn.
      userContext_->RemoveFetchOutOfBandJob(path, "directory pin state changed to UNSPECIFIED");
      return {};
    case cf::CF_PIN_STATE_PINNED: {
      // The rescan's re-fetch of a folder above covers this one.
      if (userContext_->IsIgnorePinFetchInProgress(path)) return {};
      // Goes on the child events to tie them to this folder's event; the fetch queued below keeps
      // the plain event.Trace.
      const auto trace = logging::ChainTrace(event.Trace, logging::TraceEventUserInitiatedPin);
      // Comes before the transfer state and pause checks, so entries already present get their
      // events even when the folder's fetch is skipped.
      if (auto injected = injectEventForDirEntries(path, std::string(logging::TraceEventUserInitiatedPin), trace,
                                                   kPinPrefix, event, logEntry, ShouldInjectPinEvent);
          !injected)
        return fail(injected.error().wrap("failed to inject pin check for dir entries"));
      auto entry = logEntry;
      const auto state = userContext_->GetDirState(path);
      if (state.changed) {
        entry = entry.WithField("dirState", std::string(usercontext::String(state.state)));
        // A fetch that is queued, running or done makes another one needless. With any other state
        // the code goes on to the pause check.
        if (state.state == usercontext::TransferState::TransferQueued ||
            state.state == usercontext::TransferState::TransferInProgress ||
            state.state == usercontext::TransferState::TransferDone) {
          entry.Info(withPrefix(kPinPrefix, "skipping fetch placeholder"));
          return {};
        }
      }
      // Returns success, so a paused connection is not reported to the caller as a failed event.
      if (userContext_->IsSyncRootConnectionPaused()) {
        entry.Warn(withPrefix(kPinPrefix, "connection paused, skipping fetch placeholder"));
        return {};
      }
      userContext_->QueueFetchOutOfBand(path, entryInfo, event.Trace, kPinPrefix, entry);
      return {};
    }
    case cf::CF_PIN_STATE_UNPINNED: {
      // Withdrawn before the entries are told to unpin, so that a fetch left over from an earlier
      // pin does not stay queued.
      userContext_->RemoveFetchOutOfBandJob(path, "directory pin state changed to UNPINNED");
      const auto trace = logging::ChainTrace(event.Trace, logging::TraceEventUserInitiatedUnpin);
      if (auto injected = injectEventForDirEntries(path, std::string(logging::TraceEventUserInitiatedUnpin), trace,
                                                   kUnpinPrefix, event, logEntry, shouldInjectUnpinEvent);
          !injected)
        return fail(injected.error().wrap("failed to inject unpin check for dir entries"));
      return {};
    }
    default:
      return fail(std::string(kInvalidPinState));
  }
}

// Gathers events while iterating and queues them in one go afterwards. The predicate alone decides
// which entries qualify, which lets pin and unpin share this code.
Status localChangesHandler::injectEventForDirEntries(const std::string& path, const std::string& reason,
                                                     const std::string& trace, std::string_view logPrefix,
                                                     const watcher::Event& event, const log::Entry& logEntry,
                                                     const PinEventPredicate& predicate) {
  auto entries = platform::fs::ReadDir(path);
  if (!entries) return fail(entries.error().wrap("failed to read directory entries"));
  std::vector<watcher::Event> events;
  std::chrono::milliseconds totalElapsed{0};
  std::int64_t fileCount = 0;
  auto context = logEntry;
  osutil::IterateEntriesReturnClose(
      path, *entries,
      [&](const platform::fs::FileInfo&, const std::string& childPath) -> Result<bool> {
        // Only the StandardInfoFromPath call is timed, so the total logged at the end excludes
        // Stat and the predicate.
        const auto started = std::chrono::steady_clock::now();
        auto standard = placeholder::StandardInfoFromPath(childPath);
        const auto elapsed = logging::SinceMs(started);
        logEntry.WithField("elapsed", elapsed.count())
            .WithField("childPath", childPath)
            .Trace("[PIN_CHECK] StandardInfoFromPath elapsed");
        totalElapsed += elapsed;
        // Counts folders too, and also an entry whose lookup failed, since the check comes after.
        ++fileCount;
        if (!standard) return fail(standard.error().wrap("failed to StandardInfoFromPath"));
        auto childInfo = platform::fs::Stat(childPath);
        if (!childInfo) return fail(childInfo.error().wrap("failed to get childInfo"));
        const std::int64_t logicalSize = childInfo->is_dir ? 0 : childInfo->size;
        if (predicate(*userContext_, standard->OnDiskDataSize, logicalSize, childPath, trace, logPrefix, logEntry)) {
          // Keeps the ID of the folder's event but leaves RequestID empty, so
          // handleLocalEventWithRequeue gives each child a request ID of its own.
          events.push_back(watcher::Event{.Path = childPath,
                                          .Action = watcher::Op::Update,
                                          .ID = event.ID,
                                          .IsOfInterest = true,
                                          .Reason = reason,
                                          .Trace = trace});
        }
        return false;
      },
      "[PIN_CHECK]", context);
  // One call for the whole folder means one wake-up signal for many events, and none if no entry
  // qualified.
  QueueManualInjectEvents(*userContext_, events, logEntry);
  logEntry.WithField("totalElapsed", totalElapsed.count())
      .WithField("fileCount", fileCount)
      .Info("[PIN_CHECK] StandardInfoFromPath total elapsed for dir entries");
  return {};
}

}  // namespace zx::skyfold::local_changes_handler
