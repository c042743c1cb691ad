/*
 * Runs a rescan in full or as a dry run. Both hold the user's RescanMutex from start to end,
 * because each walk clears and refills the user's RescanFolderLastAccessTimes, which the full
 * run's actions then read for their order. The full run walks, cancels the out-of-band fetches
 * still queued and then handles the items; the dry run only counts them.
 */
#include <mutex>

#include "common/rfc3339.hpp"
#include "provider/drive_interface/rescan/messages.hpp"
#include "provider/drive_interface/rescan/rescan.hpp"
#include "provider/logging/trace.hpp"

namespace zx::skyfold::rescan {

namespace {

using Steady = std::chrono::steady_clock;
constexpr std::string_view kPrefix = "[Rescan] ";
constexpr std::string_view kDryRunPrefix = "[Rescan][DryRun] ";

}  // namespace

zx::Status RunWithMutex(const std::shared_ptr<UserContext>& userContext, const std::string& trace,
                        const zx::log::Entry& logEntry) {
  std::lock_guard lock(*userContext->RescanMutex);
  // Taken after the lock, so the logged times leave out the wait for another rescan.
  const auto started = Steady::now();
  auto items = Rescan(*userContext, kPrefix, logEntry);
  // A failed walk returns before the cancellation below, so fetches queued earlier stay queued.
  if (!items) return fail(items.error().wrap_as("rescan process failed: " + items.error().message()));
  const auto rescanElapsed = logging::TraceStep(logEntry, {started}, msg(kPrefix, "Rescan done"));
  for (const auto& [path, item] : *items)
    logEntry.WithField("path", path)
        .WithField("action", std::string(String(item.Op)))
        .Trace(msg(kPrefix, "rescan action item"));
  // The rescan queues again what it still needs.
  userContext->CancelAllFetchOutOfBand(userContext->UserInfo->SyncRootPath, trace);
  const auto handleStarted = Steady::now();
  // Must follow the cancellation, which would otherwise drop the fetches these handlers have just
  // queued.
  auto handled = HandleRescanItem(userContext, *items, trace, kPrefix, logEntry);
  const auto handleElapsed = logging::TraceStep(logEntry, {handleStarted}, msg(kPrefix, "HandleRescanItem done"));
  logEntry.WithField("rescanElapsed", rescanElapsed.count())
      .WithField("numActionItems", static_cast<std::int64_t>(items->size()))
      .WithField("handleRescanItemElapsed", handleElapsed.count())
      .WithField("totalElapsed", logging::SinceMs(started).count())
      .Debug(msg(kPrefix, "RunWithMutex done"));
  return handled;
}

zx::Result<DryRunStats> DryRun(UserContext& userContext, const std::string& trace, const zx::log::Entry& logEntry) {
  std::lock_guard lock(*userContext.RescanMutex);
  const auto entry = logEntry.WithField("trace", trace);
  entry.Info(msg(kDryRunPrefix, "starting dry run"));
  const auto started = Steady::now();
  auto items = Rescan(userContext, kDryRunPrefix, entry);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started);
  if (!items) return fail(items.error().wrap_as("dry run rescan failed: " + items.error().message()));
  DryRunStats stats{.ElapsedMs = elapsed.count(), .TotalActionItems = static_cast<int>(items->size())};
  // Each of the six actions is listed even at zero, while PathsByOp has keys only for those that
  // occurred. Two uploads and one Noop give NeedUpload 2, the other five 0, an added Noop 1 and a
  // total of 3.
  for (Op op : AllOps) stats.CountsByOp[std::string(String(op))] = 0;
  // The items come in path order, so every list is sorted as it is built.
  for (const auto& [path, item] : *items) {
    const std::string name(String(item.Op));
    ++stats.CountsByOp[name];
    stats.PathsByOp[name].push_back(path);
  }
  entry.WithField("totalActionItems", stats.TotalActionItems)
      .WithField("elapsedMs", stats.ElapsedMs)
      .Info(msg(kDryRunPrefix, "dry run complete"));
  // The time at which the dry run finished, not when it began.
  stats.TimestampRFC3339 = rfc3339::format_local(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  return stats;
}

}  // namespace zx::skyfold::rescan
