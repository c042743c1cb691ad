// The syncer's full passes: subscribe from the stored cursor and apply the server's snapshot
// page by page, with a doubling back-off until a pass succeeds or the syncer stops.

#include <fmt/format.h>

#include <chrono>

#include "common/elapsed.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/download/restore.hpp"
#include "drive/filesync_daemon/download/sync_state.hpp"
#include "drive/filesync_daemon/filesync/rename_collection.hpp"
#include "drive/filesync_daemon/filesync/syncer.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "platform/fs/fs.hpp"
#include "proto/collections.pb.h"

namespace zx::filesync {

namespace pb = ::collection;
namespace pfs = platform::fs;

namespace {

// A page counts as carrying something even with no entries as long as HasMore is set. Otherwise an
// empty page in the middle of a series would end a later pass before its remaining pages were
// read.
bool Applied(const collection::IndexedSnapshot& page) {
  return !page.Dirs.empty() || !page.Files.empty() || !page.Links.empty() || page.HasMore;
}

// A page whose names or keys the download side has just mended on the server is applied again
// at once, but not without end: a server that keeps refusing the mend fails the pass instead.
constexpr int kMaxPageReapplications = 3;

std::string SnapInfo(const collection::IndexedSnapshot& page) {
  return fmt::format("numNewDirs={} numFiles={} numLinks={} hasMorePages={}", page.Dirs.size(), page.Files.size(),
                     page.Links.size(), page.HasMore);
}

}  // namespace

// Blocks until a pass succeeds or the syncer stops, so the one error a caller can get back is
// errSyncerStopped. Errors of single passes are logged here and lead to another attempt, which
// starts from whatever cursor the failed one had stored.
Status Syncer::syncFromSnapshotWithRetry(std::string_view trace, bool isFirstSyncerLoad) {
  auto log = logging::UserField(userID_).WithField("trace", std::string(trace)).WithField("component", "syncer");
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(filesyncConfig_.MinSubscribeSleep);
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(2 * filesyncConfig_.MaxSubscribeSleep);
  for (int attempt = 0;; ++attempt) {
    if (stopper_.ctx.done()) {
      log.Info("stopped syncFromSnapshotWithRetry() loop 1");
      return fail(errSyncerStopped);
    }
    // Judged anew for each attempt, so upload failures counted during a back-off can turn the next
    // attempt into a hard reset.
    const bool hardReset = uploadFailureCount_ >= filesyncConfig_.MaxUploadFailures;
    auto synced = syncFromSnapshot(fmt::format("{}-retry-{}", trace, attempt), hardReset, isFirstSyncerLoad);
    if (synced) return {};
    log.WithError(synced.error()).Error("Sync snapshot errored");
    // Doubled before the first sleep, so the shortest wait is twice MinSubscribeSleep and the
    // longest twice MaxSubscribeSleep. With 1 s and 60 s the waits are 2, 4, 8, 16, 32, 64, 120,
    // 120 seconds.
    wait = std::min(2 * wait, limit);
    if (!sleepFor(wait)) {
      log.Info("stopped syncFromSnapshotWithRetry() loop 2");
      return fail(errSyncerStopped);
    }
  }
}

// The options hold raw pointers to the sync-tree store and the tracker-fill context, and callbacks
// that use this syncer, so they must not be used after it is destroyed.
download::SyncSnapshotOptions Syncer::snapshotOptions(std::string_view trace, bool isFirstSyncerLoad) const {
  download::SyncSnapshotOptions o;
  o.tracker = tracker_;
  o.shouldSyncedToLocalDeviceFS = shouldSyncedToLocalDeviceFS_;
  o.syncTreeStore = syncTreeStore_.get();
  o.trace = std::string(trace);
  o.firstLoad = isFirstSyncerLoad;
  o.trackerFill = &ctxFillDefaultTracker_;
  // This method is const, but the updateSyncMap callback has to change the syncer's map.
  auto* self = const_cast<Syncer*>(this);
  o.updateSyncMap = [self](const ID& id, std::optional<StatusNode> sn, bool isNext) {
    self->UpdateSyncMap(id, std::move(sn), isNext);
  };
  o.isStatusNode = [self](const ID& id) { return self->IsStatusNode(id); };
  o.isNextStatusNode = [self](const ID& id) { return self->IsNextStatusNode(id); };
  return o;
}

// Applies pages in order and stores the cursor only after a page has been applied, so a pass that
// fails or is stopped resumes at the page it had not finished. Applying a page must therefore
// stand being repeated.
Status Syncer::syncFromSnapshot(std::string_view trace, bool isHardReset, bool isFirstSyncerLoad) {
  auto log = logging::UserField(userID_)
                 .WithField("collID", CollID().UUID())
                 .WithField("trace", std::string(trace))
                 .WithField("syncerRoot", root_);
  // Comes before the cursor is read and the first page is requested, so this call cannot discard
  // inputs that arrive while the pass runs.
  dropPendingServerInputs();
  collection::SnapshotSeqCursor cursor;
  bool includeDeleted = true;
  if (isHardReset) {
    log.Error("trigger a hard snapshot reset");
    if (auto reset = store_->ResetSeq(); !reset) return reset;
  } else {
    auto last = store_->LastSeq();
    if (!last) return fail(last.error());
    cursor = *last;
    // Starting from (0, 0) there is no earlier state from which entries could have been deleted,
    // so deleted ones are not asked for; from (12, 0) or (0, 3) they are. The choice holds for the
    // whole pass: later pages of a first pass leave them out too, although the cursor has moved on
    // by then.
    includeDeleted = cursor.Seq != 0 || cursor.Subseq != 0;
  }
  int reapplied = 0;
  for (int pageNum = 1;;) {
    const std::string pageTrace = fmt::format("{}-page-{}", trace, pageNum);
    auto page = getSnapshotPage(cursor, includeDeleted, pageTrace);
    if (!page) return fail(page.error());
    // A later pass with nothing new ends here and leaves the stored cursor as it is. The first
    // load goes on even with an empty page, so that it too reaches the tracker fill and the cursor
    // update below.
    if (!isFirstSyncerLoad && !Applied(*page)) return {};
    // A failure here returns before the page is applied or the cursor moves, so the next attempt
    // gets the same page and checks the name again.
    if (auto renamed = checkAndHandleCollectionRename(*page, pageTrace); !renamed) return renamed;
    log.WithField("pageNum", pageNum)
        .WithField("component", "syncer")
        .WithField("latestLocalSeq", fmt::format("{}.{}", cursor.Seq, cursor.Subseq))
        .WithField("snapInfo", SnapInfo(*page))
        .Info("");
    const auto start = std::chrono::steady_clock::now();
    const auto coll = Coll();
    // Built for each page, because it copies the reader keys of the current collection record,
    // which may have been replaced since the last page.
    auto snap = newFSSnapshot(pageTrace);
    auto applied = download::SyncSnapshot(*ws_, *coll, *page, *snap, *store_, snapshotOptions(pageTrace, isFirstSyncerLoad));
    log.Info(fmt::format("took {}ms to be finish download snapshots changes", MillisSince(start)));
    if (applied) {
      if (page->HasMore) {
        cursor = {page->CursorSeq, page->CursorSubseq};
        if (auto stored = store_->UpdateSeq(cursor); !stored) return stored;
        ++pageNum;
        // The limit on reapplying counts per page, not per pass.
        reapplied = 0;
        continue;
      }
      startTrackerFill(pageTrace);
      // The server's sequence may lie past the last entry sent, and a subsequence has meaning only
      // within its own sequence. With Seq 9, a page cursor of 7.3 is stored as 9.0, while 9.3
      // stays 9.3.
      const collection::SnapshotSeqCursor done{page->Seq, page->Seq == page->CursorSeq ? page->CursorSubseq : 0};
      if (auto stored = store_->UpdateSeq(done); !stored) return stored;
      log.Info("up to date");
      return store_->ClearRequests();
    }
    const Error err = applied.error();
    log.WithError(err).Error("syncSnapshot errored");
    if (err.is(collection::ErrMissingCollRoleKey)) {
      // Keys of a version this record lacks: take the key history, then the same page again.
      const int protocol = static_cast<int>(coll->ProtocolVersion());
      if (protocol == 1) {
        const auto* v1 = dynamic_cast<const collection::CollectionV1*>(coll.get());
        auto keys = coll->GetKeys();
        auto newest = keys ? keys->ReaderKey(-1) : std::nullopt;
        if (!v1 || !newest) return fail(err);
        auto history = ws_->GetRoleKeyHistory(coll->GetID(), pb::READER, *newest);
        if (!history) return fail(history.error());
        // Coll() hands out shared records that others may be reading, so the change is made on a
        // copy and then swapped in.
        auto updated = std::make_shared<collection::CollectionV1>(*v1);
        // Keys is a shared pointer: copying the record alone would leave both records pointing at
        // the same keys, and the next line would change the old one as well.
        updated->Keys = std::make_shared<collection::PermissionKeys>(*keys);
        updated->Keys->ReaderKeys = std::move(*history);
        replaceColl(updated);
      } else if (protocol == 2) {
        if (auto refreshed = updateCollPermission(pageTrace); !refreshed) return refreshed;
      } else {
        return fail(collection::ErrInvalidProtocolVersion);
      }
      // The cursor has not moved, so this asks for the same page, now with the keys of the
      // replaced record.
      auto again = getSnapshotPage(cursor, includeDeleted, pageTrace);
      if (!again) return fail(again.error());
      log.WithField("pageNum", pageNum).WithField("snapInfo", SnapInfo(*again))
          .Info("retrying syncSnapshot after refreshing collection permission");
      auto retrySnap = newFSSnapshot(pageTrace);
      if (auto retried = download::SyncSnapshot(*ws_, *Coll(), *again, *retrySnap, *store_,
                                                snapshotOptions(pageTrace, isFirstSyncerLoad));
          !retried)
        return retried;
      // The next pass goes on from the stored cursor.
      if (protocol == 1) {
        startTrackerFill(pageTrace);
        // The pass is reported as failed although the retry worked, which makes the retry loop run
        // another one from the stored cursor, this time with the full key history.
        return fail(err);
      }
      // Ends the retry loop as a success without storing a cursor. The stored one still points at
      // this page, so the next pass reads it again along with the pages after it.
      return {};
    }
    // Going round again leaves the cursor alone and fetches the page afresh, so mended names can
    // show up. With a limit of 3 a page is applied at most four times before the pass fails.
    if ((err.is(download::ErrNotSafeName) || err.is(download::ErrNeedRewrap)) && reapplied < kMaxPageReapplications) {
      ++reapplied;
      continue;  // the same page again
    }
    startTrackerFill(pageTrace);
    return fail(err);
  }
}

Result<collection::IndexedSnapshot> Syncer::getSnapshotPage(const collection::SnapshotSeqCursor& cursor,
                                                            bool includeDeleted, std::string_view trace) {
  auto subscribe = [&]() -> Result<collection::IndexedSnapshot> {
    // Read inside the lambda so that the second call uses the record put in place by replaceColl.
    const auto coll = Coll();
    auto keys = coll->GetKeys();
    if (!keys) return fail(Error(csclient::ErrReaderKeyNil));
    return ws_->Subscribe(coll->GetID(), cursor, *keys, includeDeleted, false, false);
  };
  auto page = subscribe();
  if (page || !page.error().is(csclient::ErrUnauthorizedCollAccess)) return page;
  auto fetched = ws_->FetchCollection(CollID());
  if (!fetched) {
    const Error& err = fetched.error();
    const int protocol = static_cast<int>(Coll()->ProtocolVersion());
    // A user who holds no key of the collection at all any more has lost it too: retrying
    // would go on for ever.
    if ((err.is(csclient::ErrReaderKeyNil) && protocol == 1) || (err.is(csclient::ErrAccessKeyNil) && protocol == 2) ||
        err.is(csclient::ErrUnauthorizedCollAccess) || err.is(csclient::ErrFailedToParseCollKey)) {
      // Access is gone.
      Stop(false, trace);
      // The retry loop notices the stop at its next check and turns this error into
      // errSyncerStopped.
      return fail(err);
    }
    logging::UserField(userID_).WithField("err", err).WithField("component", "syncer")
        .WithField("trace", std::string(trace)).Error("syncer.Reset.FetchCollection");
    return fail(err);
  }
  replaceColl(std::shared_ptr<const collection::CollectionI>(*fetched));
  return subscribe();
}

// Does nothing when the page lacks the root directory or its name, or when the name already equals
// the last part of root_. Otherwise it hands the rename to the manager's channel; root_ is not
// changed here.
Status Syncer::checkAndHandleCollectionRename(const collection::IndexedSnapshot& page, std::string_view trace) {
  const auto coll = Coll();
  const auto* rootDir = page.GetDir(coll->RootNodeID());
  if (!rootDir || !rootDir->has_root_dir_name()) return {};
  auto name = decryptCollectionName(*coll, *rootDir);
  if (!name) return fail(name.error());
  if (*name == pfs::Base(root_)) return {};
  if (!eventChan_) return fail("no syncer manager to rename the link");
  return requestLinkRename(*eventChan_, *name, userID_, fmt::format("{}-snapshot", trace),
                           rootDir->has_last_update() ? rootDir->last_update() : 0, coll->GetID(), stopper_.ctx);
}

std::unique_ptr<download::FSSnapshot> Syncer::newFSSnapshot(std::string_view trace) {
  const auto coll = Coll();
  auto keys = coll->GetKeys();
  collection::PermissionRoleKey readerKeys = keys ? keys->ReaderKeys : collection::PermissionRoleKey{};
  download::FSSnapshotSettings s;
  s.collRoot = root_;
  s.store = store_.get();
  s.blockStore = std::make_shared<download::BlockDownloader>(download::BlockDownloader{readerKeys, coll->GetID(), ws_.get()});
  s.tracker = tracker_;
  std::weak_ptr<Syncer> self = weak_from_this();
  // Holds the syncer weakly, so the snapshot does not keep it alive. The other callbacks below
  // capture a plain this and need the syncer to outlive the snapshot.
  s.stopASyncerFunc = [self](const ID& collID, std::string_view root, std::string_view t) -> Status {
    auto me = self.lock();
    if (!me) return fail(errSyncerStopped);
    return me->requestStopASyncer(collID, root, t);
  };
  const download::IsStatusNodeFunc isStatus = [this](const ID& id) { return IsStatusNode(id); };
  const download::IsNextStatusNodeFunc isNext = [this](const ID& id) { return IsNextStatusNode(id); };
  // The captured record stays the one current when the snapshot was built, so view-only nodes are
  // judged by it even if the collection is replaced later.
  s.shouldPathSyncLocally = [this, coll, isStatus](std::string_view path) {
    return download::ShouldDownloadPathToLocalDeviceFS(
        *store_, path, syncTreeStore_.get(), [coll](const ID& id) { return coll->IsViewOnlyACLNode(id); },
        [isStatus](appdata::SyncStoreI& st, const ID& id) { return download::GetSyncType(isStatus, st, id); }, userID_,
        coll->GetID());
  };
  // The callbacks may run after the caller's string_view has gone, so they capture this copy.
  const std::string t(trace);
  s.restorePathFunc = [this, coll, isStatus, isNext, t](std::string_view path) -> Status {
    auto restorer = download::NewRestorePathHandler(*store_, userRoot_, tempDir_, *ws_, coll, tracker_);
    const ID collID = coll->GetID();
    return restorer->RestorePath(
        Context::background(), path,
        [this, isStatus, isNext, t, collID](const ID& forColl, const ID& nodeID) {
          auto state = download::GetSyncState(isStatus, isNext, *store_, userID_, t, nodeID, collID);
          if (!state.Err) {
            logging::UserField(userID_).WithField("collID", forColl.UUID())
                .Info(" could not fetch sync state for restore path ");
            return download::SyncAnswer{collection::SyncType::ON, false, {}};
          }
          return state;
        },
        t);
  };
  s.trace = t;
  s.resyncMode = false;
  s.shouldSyncedToLocalDeviceFS = shouldSyncedToLocalDeviceFS_;
  s.syncTreeStore = syncTreeStore_.get();
  s.updateSyncMap = [this](const ID& id, std::optional<StatusNode> sn, bool isNext) {
    UpdateSyncMap(id, std::move(sn), isNext);
  };
  s.isStatusNode = isStatus;
  s.isNextStatusNode = isNext;
  return download::NewFSSnapshot(stopper_.ctx, userID_, userRoot_, tempDir_, readerKeys, std::move(s));
}

}  // namespace zx::filesync
