#include <variant>

#include <fmt/format.h>

#include "common/channel.hpp"
#include "common/task_group.hpp"
#include "common/uuid.hpp"
#include "common/winpath.hpp"
#include "provider/drive_interface/callback/delete.hpp"
#include "provider/drive_interface/callback/diff_sync.hpp"
#include "provider/drive_interface/callback/population.hpp"
#include "provider/drive_interface/callback/post_transfer.hpp"
#include "provider/drive_interface/callback/shell_notify.hpp"
#include "provider/usercontext/trackers.hpp"

namespace zx::skyfold::callback {

namespace {

// Pages and the one browse error travel in one queue, in the order they happened.
using pageOrError = std::variant<browseResult, zx::Error>;
constexpr std::size_t kPageQueue = 2;

std::string causeText(const zx::Context& ctx) {
  auto cause = ctx.cause();
  return cause ? cause->message() : std::string();
}

// The browsing task: fetches the pages from the cursor (0, 0) on and queues them; the queue is
// closed on every way out.
void keepBrowsing(const zx::Context& ctx, const zx::CancelFunc& cancelFunc, const cldapi::EntryInfoRequest& entryInfo,
                  UserContext& userContext, const std::string& folderPath, zx::Channel<pageOrError>& pages,
                  int pageSize, const std::string& requestID, std::string_view logPrefix, const zx::log::Entry& logEntry) {
  struct closeOnExit {
    zx::Channel<pageOrError>& pages;
    ~closeOnExit() { pages.close(); }
  } closer{pages};
  const std::string prefix(logPrefix);
  const auto log = logEntry.WithField("requestID", requestID);
  auto handOver = [&](zx::Error err) { (void)pages.send(pageOrError(std::move(err)), ctx); };

  drivetype::BrowseCursor cursor;
  std::uint64_t count = 0;
  while (!ctx.done()) {
    auto page = getBrowseResult(ctx, folderPath, entryInfo, userContext, cursor, pageSize, requestID, logEntry);
    if (!page) {
      if (ctx.done()) {
        log.WithField("cause", causeText(ctx)).Info(prefix + "browse request cancelled");
        return;
      }
      log.WithError(page.error()).Error(prefix + "getBrowseResult failed");
      handOver(page.error());
      return;
    }
    if (page->Entries.empty()) {
      if (count < page->TotalCount) {
        zx::Error err(fmt::format(
            "browse returned empty page before reaching total count: requestID={} currentCount={} totalCount={} "
            "seq={} subseq={}",
            requestID, count, page->TotalCount, page->Seq, page->Subseq));
        log.WithError(err).Error(prefix + "browse returned empty page before reaching total count");
        handOver(std::move(err));
        return;
      }
      log.WithField("currentCount", count)
          .WithField("totalCount", page->TotalCount)
          .WithField("seq", page->Seq)
          .WithField("subseq", page->Subseq)
          .WithField("pageSize", pageSize)
          .Warn(prefix + "got 0 entries from a server page");
    }
    count += page->Entries.size();
    page->IsFinalPage = count >= page->TotalCount;
    // A server that answers a page with the cursor it was asked with would be asked the same
    // page without end.
    if (!page->IsFinalPage && page->Seq == cursor.Seq && page->Subseq == cursor.Subseq) {
      zx::Error err(fmt::format("browse cursor did not advance: requestID={} currentCount={} totalCount={} seq={} subseq={}",
                                requestID, count, page->TotalCount, page->Seq, page->Subseq));
      log.WithError(err).Error(prefix + "browse cursor did not advance");
      handOver(std::move(err));
      return;
    }
    cursor = {page->Seq, page->Subseq};
    log.WithField("Seq", page->Seq)
        .WithField("Subseq", page->Subseq)
        .WithField("entriesInPage", page->Entries.size())
        .WithField("serverTotalCount", page->TotalCount)
        .Info(prefix + "page info");
    const bool final = page->IsFinalPage;
    if (!pages.send(pageOrError(std::move(*page)), ctx)) {
      log.WithField("cause", causeText(ctx)).Info(prefix + "context cancelled mid-send, stop browsing loop");
      return;
    }
    log.Trace(prefix + "sent browse result");
    if (final) {
      log.Info(prefix + "finished browsing all entries");
      cancelFunc();
      return;
    }
  }
  log.WithField("error", ctx.err() ? ctx.err()->message() : std::string()).Info(prefix + "context cancelled, stop browsing");
}

// The processing side: compares each page with the local folder as it arrives.
zx::Result<processedListing> keepProcessResult(zx::Channel<pageOrError>& pages, const std::string& folderPath,
                                               fsEntriesMap& fsEntries,
                                               const std::vector<platform::fs::FileInfo>& localListing,
                                               UserContext& userContext, const std::string& trace,
                                               std::string_view logPrefix, const zx::log::Entry& logEntry,
                                               MaterializerI& materializer) {
  processedListing result;
  for (;;) {
    auto next = pages.receive();
    if (!next) return result;  // the queue closed: the listing is complete
    if (auto* err = std::get_if<zx::Error>(&*next)) return zx::fail(err->wrap("browse failed"));
    auto& page = std::get<browseResult>(*next);
    result.hasWriteAccess = page.ACLInfo.Writer;
    if (page.IsViewOnly) {
      handleDirViewOnly(folderPath, localListing, userContext, logEntry);
      result.isViewOnly = true;
      return result;
    }
    if (auto passed = onePaginatedPass(folderPath, page, fsEntries, userContext, logPrefix, trace, logEntry,
                                       materializer);
        !passed) {
      return zx::fail(passed.error());
    }
  }
}

}  // namespace

zx::Error newFetchFlowCancelledError(const zx::Context& ctx) {
  auto cause = ctx.cause();
  if (!cause) return zx::Error(errFetchFlowCancelled);
  return cause->wrap_as(fmt::format("{}\n{}", errFetchFlowCancelled.text, cause->message()))
      .with_kind(errFetchFlowCancelled);
}

std::string ensureRequestID(const std::string& requestID) {
  if (!requestID.empty()) return requestID;
  return zx::uuid::format(zx::uuid::random_v4());
}

zx::Status executeFetchFlow(const zx::Context& ctx, const cldapi::EntryInfoRequest& entryInfo,
                            const std::string& folderPath, UserContext& userContext, const std::string& requestIDIn,
                            const std::string& trace, std::string_view logPrefix, const zx::log::Entry& logEntryIn,
                            MaterializerI& materializer) {
  const std::string prefix(logPrefix);
  const std::string requestID = ensureRequestID(requestIDIn);
  const auto logEntry = logEntryIn.WithField("requestID", requestID);
  logEntry.Debug(prefix + "executing fetch flow");
  if (entryInfo.Info.HasBeenCreatedOnServer != "1") return zx::fail("placeholder has been not created on the server");
  if (ctx.done()) {
    auto err = newFetchFlowCancelledError(ctx);
    logEntry.WithError(err).Info(prefix + "context cancelled before fetch");
    return zx::fail(err);
  }

  // Deletes still waiting under the folder go first, so the listing shows them gone; a running
  // batch of the delete handler sends them itself.
  if (!userContext.DeleteHandlerInProgress.load()) {
    if (auto sent = callPendingDeletesUnderPath(userContext, folderPath, logPrefix, logEntry); !sent) {
      logEntry.WithError(sent.error()).Error(prefix + "callPendingDeletesUnderPath failed");
    }
  }

  auto listing = platform::fs::ReadDir(folderPath);
  if (!listing) return zx::fail(listing.error().wrap("os.ReadDir failed"));
  fsEntriesMap fsEntries = makeFSEntriesMap(folderPath, *listing, logEntry);

  zx::Channel<pageOrError> pages(kPageQueue);
  auto [browseCtx, cancelBrowse] = zx::with_cancel(ctx);
  zx::TaskGroup browsing;
  browsing.Spawn("fetchBrowse", [&, browseCtx = browseCtx, cancelBrowse = cancelBrowse] {
    keepBrowsing(browseCtx, cancelBrowse, entryInfo, userContext, folderPath, pages, materializer.PageSize(), requestID,
                 logPrefix, logEntry);
  });
  // Every way out stops the browsing task and waits for it.
  struct stopOnExit {
    zx::CancelFunc cancel;
    zx::TaskGroup& task;
    ~stopOnExit() {
      cancel();
      task.Join();
    }
  } stopper{cancelBrowse, browsing};

  auto processed = keepProcessResult(pages, folderPath, fsEntries, *listing, userContext, trace, logPrefix, logEntry,
                                     materializer);
  if (!processed) return zx::fail(processed.error());
  if (ctx.done()) {
    auto err = newFetchFlowCancelledError(ctx);
    logEntry.WithError(err).Info(prefix + "fetch cancelled mid-browse");
    return zx::fail(err);
  }
  if (auto finished = finishExecuteFetch(folderPath, userContext, logEntry, materializer); !finished) return finished;
  if (processed->isViewOnly) return {};
  // What no page listed is gone from the server.
  for (const auto& [key, local] : fsEntries) {
    if (auto handled = handleDeletedPlaceholder(local.Path, local.Info.EntryInfo, userContext, logEntry); !handled) {
      logEntry.WithError(handled.error()).WithField("localPath", local.Path).Error(prefix + "failed to handle deleted placeholder");
    }
  }
  if (auto post = postTransferFolder(processed->hasWriteAccess, folderPath, userContext, entryInfo.DriveFSType,
                                     logPrefix, logEntry);
      !post) {
    logEntry.WithError(post.error()).Error(prefix + "postTransferFolder failed");
  }
  return {};
}

zx::Status finishExecuteFetch(const std::string& folderPath, UserContext& userContext, const zx::log::Entry& logEntry,
                              MaterializerI& materializer) {
  if (auto foreground = userContext.LoadOnGoingForegroundFetch(folderPath)) {
    if (foreground->HasCreatedOutOfBand->load()) NotifyShellForDirectoryContent(folderPath, logEntry);
    return ackEmptyIfHasNotResponded(*foreground, logEntry, materializer);
  }
  if (auto disabled = materializer.DisablePopulationOnDemand(folderPath); !disabled) {
    return zx::fail(disabled.error().wrap("DisablePopulationOnDemand failed"));
  }
  logEntry.Debug("disabled population on demand");
  return {};
}

void handleDirViewOnly(const std::string& folderPath, const std::vector<platform::fs::FileInfo>& fsEntries,
                       UserContext& userContext, const zx::log::Entry& logEntry) {
  auto& trackers = *userContext.Trackers;
  trackers.PathToIsViewOnly->Store(folderPath);
  trackers.PathToIsReadOnly->Delete(folderPath);
  for (const auto& entry : fsEntries) {
    const std::string path = zx::winpath::join({folderPath, entry.name});
    if (auto removed = placeholder::UnPinRemoveWithUpdateMaps(path, true, userContext, trackers, logEntry); !removed) {
      logEntry.WithError(removed.error()).WithField("path", path).Error("[VIEW_ONLY] failed to unpin and remove placeholder");
    }
  }
}

}  // namespace zx::skyfold::callback
