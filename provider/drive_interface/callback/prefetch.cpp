#include "provider/drive_interface/callback/prefetch.hpp"

#include "provider/drive_interface/callback/materializer.hpp"
#include "provider/drive_interface/callback/population.hpp"
#include "provider/drive_interface/callback/shell_notify.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"

namespace zx::skyfold::callback {

using usercontext::TransferState;

void PrefetchSyncRoot(usercontext::UserContext& userContext, const std::string& trace, const zx::log::Entry& logEntryIn) {
  const std::string prefix(kPrefetchSyncRootPrefix);
  const std::string rootPath = userContext.UserInfo->SyncRootPath;
  const std::string requestID = ensureRequestID("");
  const auto logEntry =
      logEntryIn.WithField("sourcePath", rootPath).WithField("requestID", requestID).WithField("trace", trace);
  if (userContext.IsSyncRootConnectionPaused()) {
    logEntry.Info(prefix + "skipping sync root prefetch because connection is paused");
    return;
  }
  const zx::Context ctx = userContext.SyncRootPrefetchContext();
  auto state = userContext.TrySetDirStateInProgress(rootPath);
  const auto withState = logEntry.WithField("dirState", std::string(usercontext::String(state.state)));
  if (!state.changed) {
    withState.Warn(prefix + "skipping sync root prefetch");
    return;
  }
  withState.Info(prefix + "starting sync root prefetch");
  // A run that a newer prefetch cancelled leaves the root to that run: recording its own end
  // over the newer run's TransferInProgress would let another population start beside it.
  auto record = [&](TransferState end) {
    if (ctx.done() && !userContext.Ctx.done()) {
      logEntry.WithField("dirState", std::string(usercontext::String(end)))
          .Info(prefix + "superseded by a newer sync root prefetch, root state left to it");
      return;
    }
    userContext.DirStateTracker->Store(rootPath, end);
  };

  auto rootInfo = placeholder::EntryInfoFromPath(rootPath);
  if (!rootInfo) {
    logEntry.WithError(rootInfo.error()).Error(prefix + "failed to get entry info for sync root path");
    record(TransferState::TransferErrored);
    return;
  }
  Materializer materializer(kMaterializerPageSize);
  auto fetched =
      executeFetchFlow(ctx, *rootInfo, rootPath, userContext, requestID, trace, prefix, logEntry, materializer);
  if (!fetched) {
    userContext.PinnedDirRescaning.Delete(rootPath);
    if (fetched.error().is(errFetchFlowCancelled)) {
      logEntry.WithError(fetched.error()).Info(prefix + "sync root prefetch cancelled");
      record(TransferState::TransferCanceled);
    } else {
      logEntry.WithError(fetched.error()).Error(prefix + "executeFetchFlow failed");
      record(TransferState::TransferErrored);
    }
    return;
  }
  record(TransferState::TransferDone);
  logEntry.Info(prefix + "executeFetchFlow completed successfully, sync root prefetch done");
  NotifyShellForDirectoryContent(rootPath, logEntry);
}

}  // namespace zx::skyfold::callback
