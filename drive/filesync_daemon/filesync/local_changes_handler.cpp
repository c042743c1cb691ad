/*
 * Takes a batch of local file events and settles for each whether it goes to the server, is undone
 * from the server's state, waits or is dropped. processBatch passes the events in queue order to
 * processChangedPathname, which runs sync and files its failures. sync weighs the node store,
 * selective sync and the disk, then hands over to the methods for folders, files, links and
 * deletes; those for folders and links can re-enter processChangedPathname. failures_ and
 * syncRuleUpdateInProcess_ collect results for one batch and are handed out at its end. A handler
 * is ready for use once makeUploader has succeeded.
 */
#include "drive/filesync_daemon/filesync/local_changes_handler.hpp"

#include <fmt/format.h>

#include <chrono>
#include <unordered_set>

#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/fsutil/fsutil.hpp"
#include "drive/filesync_daemon/fsutil/linkinfo.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/upload/uploader.hpp"
#include "drive/filesync_daemon/watcher/event_pq.hpp"
#include "platform/fs/fs.hpp"
#include "proto/collections.pb.h"

namespace zx::filesync {

namespace pfs = platform::fs;
using collection::SyncType;
using watcher::Event;
using watcher::Op;

// Also recognises a kind by its text, for errors that carry just the message. Along the chain of
// causes a message must equal the text or start with it and ": ", so for the text "busy" both
// "busy" and "busy: /a" match, but "busybox" does not.
bool IsOfKind(const Error& err, const ErrorKind& kind) {
  if (err.is(kind)) return true;
  const std::string prefix = std::string(kind.text) + ": ";
  for (const Error* e = &err; e; e = e->cause())
    if (e->message() == kind.text || e->message().starts_with(prefix)) return true;
  return false;
}

// Builds in two steps because a constructor cannot return an error: the uploader is made
// afterwards, and a handler without one is not given out. updateColl and sync use uploader_
// without testing it.
Result<std::unique_ptr<localChangesHandlerI>> newLocalChangesHandler(
    Cancellable stopper, std::string root, std::string tempDir, std::shared_ptr<const collection::CollectionI> coll,
    csclient::CSClientI& ws, LocalChangesHandlerDeps deps) {
  // Both pointers are dereferenced during construction, so they are checked before anything else.
  if (!deps.store || !deps.moduleConfig) return fail("the local-change handler needs a node store and the module configuration");
  auto flags = util::GetFeatureFlagConfig(*deps.moduleConfig);
  if (!flags) {
    // A daemon started without its feature flags cannot decide link changes.
    logging::UserField(ws.GetUserID()).WithError(flags.error()).Error("failed to read the feature flags");
    return fail(flags.error());
  }
  auto handler = std::make_unique<localChangesHandler>(std::move(stopper), std::move(root), std::move(tempDir),
                                                       std::move(coll), ws, std::move(deps), *flags);
  if (auto made = handler->makeUploader(); !made) return fail(made.error());
  return std::unique_ptr<localChangesHandlerI>(std::move(handler));
}

// userRoot_ reads deps before deps_ moves from it. Members are initialised in the order of their
// declaration, not of this list, so userRoot_ has to stay declared ahead of deps_.
localChangesHandler::localChangesHandler(Cancellable stopper, std::string root, std::string tempDir,
                                         std::shared_ptr<const collection::CollectionI> coll, csclient::CSClientI& ws,
                                         LocalChangesHandlerDeps deps, util::FeatureFlagConfig flags)
    : ws_(ws),
      stopper_(std::move(stopper)),
      userRoot_(deps.userRoot),
      root_(std::move(root)),
      tempDir_(std::move(tempDir)),
      coll_(std::move(coll)),
      deps_(std::move(deps)),
      userID_(ws.GetUserID()),
      featureFlagConfig_(flags) {
  // Uses the members, as the parameters have been moved from by now. It must exist before
  // makeUploader, which passes its raw pointer on.
  restorer_ = download::NewRestorePathHandler(*deps_.store, userRoot_, tempDir_, ws_, coll_, deps_.tracker);
}

localChangesHandler::~localChangesHandler() = default;

// The uploader borrows the restorer and the stores without owning them, so they have to outlive
// its use.
Status localChangesHandler::makeUploader() {
  auto u = upload::NewUploader(stopper_.ctx, *deps_.store, ws_, coll_, deps_.tracker, restorer_.get(),
                               deps_.stopASyncer, *deps_.moduleConfig, deps_.syncTreeStore, deps_.collectionsMonitor,
                               deps_.updateSyncMap, deps_.isStatusNode);
  if (!u) return fail(u.error());
  uploader_ = std::move(*u);
  return {};
}

bool localChangesHandler::IsBusy() const { return uploader_ && uploader_->IsBusy(); }

void localChangesHandler::Stop() {
  if (uploader_) uploader_->Stop();
}

// The handler, the restorer and the uploader each hold the collection, so all three are switched
// together; otherwise one of them would go on with old keys.
void localChangesHandler::updateColl(std::shared_ptr<const collection::CollectionI> recentColl) {
  coll_ = recentColl;
  restorer_->UpdateCollection(recentColl);
  uploader_->UpdateCollection(std::move(recentColl));
}

// The trace grows by one event ID at each level: batch "t" with folder event 7 and child event 9
// gives "t-7-9", which shows what caused the child's event.
std::string localChangesHandler::eventTrace(std::string_view trace, const Event& event) const {
  return fmt::format("{}-{}", trace, event.ID);
}

ProcessedBatch localChangesHandler::processBatch(const watcher::EventsMap& changelist, std::string_view trace) {
  // Failures steer the decisions within a batch, so leftovers from an earlier one would block
  // paths that may work now.
  failures_.clear();
  syncRuleUpdateInProcess_.clear();
  updateSyncTree_ = false;
  auto log = logging::UserField(userID_).WithField("trace", std::string(trace));
  auto pq = watcher::GetBatchInPQ(changelist);
  const auto batchTime = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Asked for every entry of every folder the batch walks: one look-up, not a pass over the batch.
  std::unordered_set<std::string_view> batchPaths;
  batchPaths.reserve(changelist.size());
  // The set holds views into the events' own paths, so changelist must stay unchanged while
  // inBatch is in use.
  for (const auto& [key, ev] : changelist) batchPaths.insert(ev.Path);
  const ItemInChangeListFunc inBatch = [&batchPaths](std::string_view path) { return batchPaths.contains(path); };
  for (const auto& event : pq.PopAll()) {
    // One failing event does not stop the batch. Its status is only logged here; the caller learns
    // of it through the two maps.
    if (auto st = processChangedPathname(event, inBatch, batchTime, trace); !st)
      log.WithError(st.error()).WithField("path", event.Path).Error("failed to process changed pathname");
  }
  ProcessedBatch out;
  out.failed = failures_;
  // sync sets the flag when something under partial sync is removed. The tree is updated once
  // after all events, not once for each.
  if (updateSyncTree_) {
    if (auto st = uploader_->UpdateLocalSyncTree(); !st)
      log.WithError(st.error()).Warn("failed to update sync tree afer CRUD LCH");
  }
  out.heldBack = syncRuleUpdateInProcess_;
  failures_.clear();
  syncRuleUpdateInProcess_.clear();
  return out;
}

// Every id gets the same default answer, so selective sync is not consulted for a restore. The
// context is a background one, not stopper_.ctx, so cancelling that one does not cancel a restore.
Status localChangesHandler::restore(std::string_view path, std::string_view trace) {
  const download::SyncStateFunc allOn = [](const ID&, const ID&) { return download::SyncAnswer{}; };
  return restorer_->RestorePath(Context::background(), path, allOn, trace);
}

Status localChangesHandler::processChangedPathname(const Event& event, const ItemInChangeListFunc& inBatch,
                                                   std::uint64_t batchTime, std::string_view trace) {
  // Nothing below a folder that failed is tried again in the same batch.
  if (failures_.contains(pfs::Dir(event.Path))) {
    // The skipped path is recorded as well, which carries the block downwards: after "/a" fails,
    // "/a/b" is entered here, and that in turn stops "/a/b/c".
    failures_[event.Path] = event;
    return {};
  }
  const std::string etrace = eventTrace(trace, event);
  auto log = logging::UserField(userID_).WithField("path", event.Path).WithField("trace", etrace);
  // The copy keeps this collection record alive for the whole call, even if updateColl replaces
  // coll_.
  const auto coll = coll_;
  const int protocol = static_cast<int>(coll->ProtocolVersion());
  Status outcome;
  switch (protocol) {
    case 1: {
      auto keys = coll->GetKeys();
      // Version 1 has one set of keys for the whole collection, so the right to write is known
      // before sync is tried. Without it the local change is undone by a restore.
      if (!keys || !keys->WriterKey(-1)) {
        log.Error("unable to write to a readonly collection");
        outcome = restore(event.Path, etrace);
      } else {
        outcome = sync(event, inBatch, batchTime, etrace);
      }
      break;
    }
    case 2: {
      // In version 2 the right to write can depend on the folder, so sync is tried first and its
      // error tells whether the path has to be restored.
      outcome = sync(event, inBatch, batchTime, etrace);
      if (outcome) break;
      if (outcome.error().is(csclient::ErrWriterKeyNil)) {
        outcome = restore(event.Path, etrace);
      } else if (outcome.error().is(collection::ErrMaintainerACLNodeMissing)) {
        auto parent = deps_.store->GetNodeFromPath(pfs::Dir(event.Path));
        if (!parent) {
          log.WithError(parent.error()).Error("failed to get the parent node");
        } else if (*parent && (*parent)->MaintainerID == collection::PseudoRoot().ID) {
          log.Error("unable to add items to the top layer without the true root access");
          outcome = restore(event.Path, etrace);
        }
      }
      break;
    }
    default:
      return fail(collection::ErrInvalidProtocolVersion);
  }
  // A restore that worked has replaced outcome, so it counts as success too.
  if (outcome) return {};
  if (IsOfKind(outcome.error(), errTreatRenameOrMoveAsDeleteCreate)) {
    log.WithError(outcome.error()).WithField("event", event.Path).WithField("collProtocolVersion", protocol)
        .Error("fall back to a delete + create pair");
    if (auto fb = fallBackToCreateDelete(event, etrace); !fb) return fb;
    // The event enters neither map, since the delete and create pair stands in for it, but the
    // caller still gets the first error.
    return outcome;
  }
  if (IsOfKind(outcome.error(), errItemHasASyncRuleUpdateInProcess)) {
    // Kept apart from failures_ because the event is only waiting for a rule change. Paths below
    // it are therefore not skipped by the check at the top.
    syncRuleUpdateInProcess_[event.Path] = event;
    return outcome;
  }
  log.WithError(outcome.error()).Error("LCH.sync failed");
  failures_[event.Path] = event;
  return outcome;
}

// Binds the collection and the status check by value, so the callbacks do not depend on coll_
// staying the same. nodeID is empty when sync asks about the parent of an entry that is not
// stored.
download::SyncAnswer localChangesHandler::shouldDownload(std::string_view path, const std::optional<ID>& nodeID) {
  const auto coll = coll_;
  const auto isStatusNode = deps_.isStatusNode;
  return download::ShouldDownloadPathToLocalDeviceFS(
      *deps_.store, path, deps_.syncTreeStore, [coll](const ID& id) { return coll->IsViewOnlyACLNode(id); },
      [isStatusNode](appdata::SyncStoreI& store, const ID& id) { return download::GetSyncType(isStatusNode, store, id); },
      userID_, coll->GetID(), nodeID);
}

Status localChangesHandler::sync(const Event& event, const ItemInChangeListFunc& inBatch, std::uint64_t batchTime,
                                 std::string_view trace) {
  auto log = logging::UserField(userID_).WithField("path", event.Path).WithField("trace", std::string(trace));
  const int protocol = static_cast<int>(coll_->ProtocolVersion());
  // An error means the store could not answer, while an empty result means the path is not stored;
  // only the second may lead on to a create.
  auto found = deps_.store->GetNodeFromPath(event.Path);
  if (!found) {
    log.WithError(found.error()).WithField("event", event.Path).WithField("collProtocolVersion", protocol)
        .Error("failed to get the local node");
    return fail(found.error());
  }
  StoredNode localNode = *found;
  const std::string dir = pfs::Dir(event.Path);
  SyncType localSync = SyncType::ON;
  if (localNode) {
    // While a sync rule for this node is still being applied its state may change, so the event is
    // held back instead of being decided on the old rule.
    if (download::HasUpdatedSyncState(deps_.isStatusNode, localNode->ID)) return fail(errItemHasASyncRuleUpdateInProcess);
    auto answer = shouldDownload(event.Path, localNode->ID);
    if (!answer.Err) {
      if (answer.Err.error().is(appdata::ErrInvalidPath)) return {};
      return fail(answer.Err.error());
    }
    if (answer.Dirty) {
      log.Warn("node sync state is being updated parent");
      return fail(errItemHasASyncRuleUpdateInProcess);
    }
    // With sync OFF the local change is dropped as done, so removing the local copy does not
    // delete the entry on the server.
    if (answer.Type == SyncType::OFF) {
      log.Warn("node  has selective sync OFF");
      return {};
    }
    if (answer.Type == SyncType::PARTIAL && event.Action == Op::Remove) updateSyncTree_ = true;
    localSync = answer.Type;
  } else {
    auto parent = deps_.store->GetNodeFromPath(dir);
    if (!parent) {
      // A path outside the store is dropped; a failing store must not drop the change.
      if (parent.error().is(appdata::ErrInvalidPath)) return {};
      log.WithError(parent.error()).Error("failed to get the parent node");
      return fail(parent.error());
    }
    if (*parent) {
      if (download::HasUpdatedSyncState(deps_.isStatusNode, (*parent)->ID)) return fail(errItemHasASyncRuleUpdateInProcess);
      auto answer = shouldDownload(dir, std::nullopt);
      if (!answer.Err) {
        if (answer.Err.error().is(appdata::ErrInvalidPath)) return {};
        return fail(answer.Err.error());
      }
      if (answer.Dirty) {
        log.WithField("parentNodeID", (*parent)->ID.String()).Warn("node parent sync state is being updated parent");
        return fail(errItemHasASyncRuleUpdateInProcess);
      }
      if (answer.Type == SyncType::OFF) {
        log.Warn("node ancestor has selective sync OFF");
        return {};
      }
      // The entry has no state of its own yet and takes its parent's, except that under a PARTIAL
      // parent it starts as OFF. A new folder passes this on to CreateDir; files do not use it.
      localSync = answer.Type == SyncType::PARTIAL ? SyncType::OFF : answer.Type;
    }
  }

  // The root skips the checks on existence, type and parent below, because its parent lies outside
  // this collection.
  if (event.Path == root_) {
    log.WithField("root", root_).WithField("eventID", event.ID).Warn("resyncing at root :(");
    return processDirChange(localNode, root_, localSync, inBatch, batchTime, trace);
  }

  auto exists = fsutil::CheckIfPathExistOnFS(event.Path, userRoot_);
  if (!exists) {
    log.WithError(exists.error()).Error("CheckIfPathExistOnFS failed");
    return fail(exists.error());
  }
  // The disk decides here, not the event: a Create whose path has vanished becomes a delete, and a
  // Remove whose path exists again goes on as a change.
  if (!*exists) {
    if (event.Action == Op::Rename || event.Action == Op::Move) {
      auto removed = watcher::NewDriveEvent(Op::Remove, event.OldPath);
      if (auto st = deleteProcessMode(removed, localNode, inBatch, batchTime, trace); !st) return st;
    }
    return deleteProcessMode(event, localNode, inBatch, batchTime, trace);
  }

  // The type is read from the disk, which is why the existence check has to come first.
  auto fstype = fsutil::PathToFSType(event.Path);
  if (!fstype) return fail(fstype.error());
  if (event.Action == Op::Rename || event.Action == Op::Move)
    return processRenameOrMove(event, localNode, *fstype, inBatch, batchTime, trace);

  auto parent = deps_.store->GetNodeFromPath(dir);
  if (!parent) {
    log.WithError(parent.error()).Error("failed get the parent node");
    return fail(parent.error());
  }
  if (!*parent) {
    // The folder goes first; the event comes back after it.
    log.Error("missing its parent");
    auto create = watcher::NewDriveEvent(Op::Create, dir);
    // Recording the folder also blocks its other entries: if "/a" is not stored, the event for
    // "/a/b" enters "/a" here, and a later one for "/a/c" is skipped at once.
    failures_[dir] = create;
    return fail("parent is nil");
  }
  if ((*parent)->FStype == ::collection::LINK) {
    // The linked collection's syncer owns the entry; by the next batch the event is routed there.
    log.Error("sent to the wrong syncer");
    // Sending the link folder through the decision again has processLinkChange load the linked
    // collection's syncer. The entry itself still fails, so that it is reported and not lost.
    auto update = watcher::NewDriveEvent(Op::Update, dir);
    if (auto st = processChangedPathname(update, inBatch, batchTime, trace); !st)
      log.WithError(st.error()).Error("failed to process changed pathname for parent directory");
    return fail("parent is link");
  }
  // Happens, for example, when a file was replaced by a folder of the same name: the stored entry
  // is deleted first, then the path is treated as new.
  if (localNode && static_cast<int>(localNode->FStype) != static_cast<int>(*fstype)) {
    log.WithField("nodeID", localNode->ID.String())
        .WithField("storedType", static_cast<int>(localNode->FStype))
        .WithField("currentFSType", static_cast<int>(*fstype))
        .Warn("fstype between node store and local fs mismatched");
    if (auto st = processDelete(event, trace); !st) return st;
    // A folder that lost its tag file is not uploaded as a new folder.
    if (localNode->FStype == ::collection::LINK) return {};
    // Without the reset processDirChange would take the old node for this folder, mark it synced
    // and never create it.
    localNode.reset();
  }
  switch (*fstype) {
    case osutil::FSType::FILE:
      return processFileChange(event, batchTime, trace);
    case osutil::FSType::DIR:
      return processDirChange(localNode, event.Path, localSync, inBatch, batchTime, trace);
    case osutil::FSType::LINK:
      log.Info("process link change");
      return processLinkChange(localNode, event, inBatch, batchTime, trace);
  }
  return fail(fmt::format("{} is not a known type", static_cast<int>(*fstype)));
}

}  // namespace zx::filesync
