// Folders, files, link folders and deletes that the local-change decision hands over. Events
// made here for children go back through processChangedPathname, so every child meets the same
// decision as an event from the watcher.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "drive/filesync_daemon/cmonitor/cmonitor.hpp"
#include "drive/filesync_daemon/collection/local_name.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/filesync/local_changes_handler.hpp"
#include "drive/filesync_daemon/fsutil/fsutil.hpp"
#include "drive/filesync_daemon/fsutil/linkinfo.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/upload/uploader.hpp"
#include "drive/filesync_daemon/watcher/filter.hpp"
#include "platform/fs/fs.hpp"

namespace zx::filesync {

namespace pfs = platform::fs;
using watcher::Event;
using watcher::Op;

namespace {

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether the node stored at the folder's path is its link to the collection: the folder then
// still has the name this device knows its link by, and a collection name that differs was
// given elsewhere (by the owner, or another device); the link, and the folder after it, follow
// that name, so the folder's name is no rename of the user's to send.
Result<bool> storedAsItsLink(appdata::SyncStoreI& store, const std::optional<appdata::StoreNode>& localNode,
                             const ID& linked) {
  // An entry that is not stored, or is stored as something else than a link, has no earlier link
  // name to keep, so a differing folder name then counts as the user's rename.
  if (!localNode || localNode->FStype != ::collection::LINK) return false;
  auto link = store.GetLink(localNode->ID);
  if (!link) return fail(link.error());
  return link->LinkedID == linked;
}

}  // namespace

// Returns the map's keys in byte order, so a folder comes before what lies below it ("/a" before
// "/a/b") and the order does not depend on the map.
std::vector<std::string> getSortedEventPath(const watcher::EventsMap& events) {
  std::vector<std::string> paths;
  paths.reserve(events.size());
  for (const auto& [path, ev] : events) paths.push_back(path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Lists one level only; deeper levels are reached when each child folder is itself processed. A
// folder that cannot be read is an error, not an empty list, so callers do not take it for a
// folder without entries.
Result<std::vector<std::string>> getFSAndSyncChildren(std::string_view path) {
  auto entries = pfs::ReadDir(path);
  if (!entries) return fail(entries.error());
  watcher::EventsMap children;
  for (const auto& e : *entries) {
    if (watcher::DoNotUploadFilename(e.name)) continue;
    std::string child = pfs::Join(path, e.name);
    children.emplace(child, Event{child});
  }
  return getSortedEventPath(children);
}

Result<ID> readCollIDFromTagFile(std::string_view path) {
  auto bytes = pfs::ReadFile(pfs::Join(path, fsutil::kTagFileName));
  if (!bytes) return fail(bytes.error());
  auto info = fsutil::DecodeLinkInfo(*bytes);
  if (!info) return fail(info.error());
  return info->CollID;
}

// A folder that is already stored is just marked as synced, while an unknown one is created
// through the uploader first. Either way its entries are then walked, so one event for a folder
// covers the whole tree below it. syncState matters only for a folder that is created here.
Status localChangesHandler::processDirChange(const StoredNode& localNode, std::string_view path,
                                             collection::SyncType syncState, const ItemInChangeListFunc& inBatch,
                                             std::uint64_t batchTime, std::string_view trace) {
  auto log = logging::UserField(userID_).WithField("path", std::string(path)).WithField("trace", std::string(trace));
  if (localNode) {
    if (path != root_ && deps_.tracker) deps_.tracker->AddSynced(path, coll_->GetID(), localNode->ID, false, trace);
  } else if (auto made = uploader_->CreateDir(path, syncState, trace); !made) {
    log.WithError(made.error()).Error("");
    return made;
  }
  auto children = getFSAndSyncChildren(path);
  if (!children) {
    log.WithError(children.error()).Error("");
    return fail(children.error());
  }
  // Depth first: each folder is on the server before its entries are handled.
  for (const auto& child : *children) {
    // A child with an event of its own in this batch is left to that event; handling it here as
    // well would process it twice.
    if (inBatch(child)) continue;
    // The event says Create even for a child that is already stored: sync looks the path up again
    // and decides from the store and the disk.
    auto create = watcher::NewDriveEvent(Op::Create, child);
    // The first failing child ends the walk. Its error goes up unchanged, so
    // processChangedPathname files this folder the same way as the child, and the siblings after
    // it are covered when the folder is processed again.
    if (auto st = processChangedPathname(create, inBatch, batchTime, trace); !st) return st;
  }
  return {};
}

// Only puts the file in the uploader's queue. Success here means that it was queued, not that its
// content has reached the server.
Status localChangesHandler::processFileChange(const Event& event, std::uint64_t batchTime, std::string_view trace) {
  auto log = logging::UserField(userID_).WithField("path", event.Path).WithField("trace", std::string(trace));
  // batchTime is in nanoseconds, while the system clock's own tick may be coarser, hence the cast.
  // Files of one batch share this time as their priority.
  const std::chrono::system_clock::time_point priority{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(batchTime))};
  if (auto queued = uploader_->QueueFile(event.Path, priority, trace); !queued) {
    log.WithError(queued.error()).WithField("event", event.Path).Error("");
    return queued;
  }
  log.Info("queued");
  return {};
}

// Works in three steps: settle a difference between the folder's name and the collection's, have
// the syncer of the linked collection loaded, then record the link. The order matters, because a
// link is created on the server only after its syncer was loaded.
Status localChangesHandler::processLinkChange(const StoredNode& localNode, const Event& event,
                                              const ItemInChangeListFunc& inBatch, std::uint64_t batchTime,
                                              std::string_view trace) {
  auto log = logging::UserField(userID_).WithField("path", event.Path).WithField("trace", std::string(trace));
  auto linked = readCollIDFromTagFile(event.Path);
  if (!linked) return fail(linked.error());
  if (featureFlagConfig_.EnableCollectionRename) {
    auto linkedColl = ws_.FetchCollection(*linked);
    if (!linkedColl) return fail(linkedColl.error());
    const std::string collName = (*linkedColl)->CollectionName();
    const std::string linkName = pfs::Base(event.Path);
    // Say the folder is "Docs" and the collection "Papers". If the store already holds this link
    // here, the name stays for now; if a "Papers" exists beside it, the rename is ignored;
    // otherwise "Docs" is sent as the collection's new name. Unless an error or a rename back ends
    // the call, the syncer is loaded next.
    if (collName != linkName) {
      auto known = storedAsItsLink(*deps_.store, localNode, *linked);
      if (!known) return fail(known.error());
      if (*known) {
        log.WithField("collName", collName).Info("the link folder keeps its link's name until the link follows its collection");
      } else if (auto beside = fsutil::CheckIfPathExistOnFS(pfs::Join(pfs::Dir(event.Path), collName), userRoot_);
                 beside && *beside) {
        log.Warn("detected duplication of shared folder, ignoring rename");
      } else if (auto renamed = handleLinkNameChanged(event, **linkedColl, batchTime, inBatch, collName, linkName, trace);
                 !renamed) {
        // Lack of write rights is the one failure answered by undoing the rename on disk. The call
        // ends there without loading a syncer, since after the rename event.Path no longer names
        // the folder.
        if (!renamed.error().is(errRenameReadOnly)) return renamed;
        log.Warn("reverting to the original name");
        return renameLinkFolderBack(event.Path, collName, trace);
      }
    }
  }
  auto loaded = initiateSyncerLoad(*linked, event.Path, trace);
  if (!loaded && (loaded.error().is(errMoveSharedColl) || loaded.error().is(errDuplicatedSharedColl))) {
    // The manager has turned the folder into a plain one: it goes up as such, and the event
    // comes back once more.
    log.WithField("root", root_).Warn("moved or duplicated a shared coll folder");
    if (auto again = processChangedPathname(event, inBatch, batchTime, trace); !again)
      log.WithError(again.error()).Error("failed to process changed pathname for moved/duplicated shared collection");
    // The load's error is returned even if the second pass succeeded, so the outer
    // processChangedPathname still sees this event as failed.
    return loaded;
  }
  if (!loaded) return loaded;
  // A link that is already stored needs no new entry on the server, only its synced mark.
  if (localNode) {
    if (deps_.tracker) deps_.tracker->AddSynced(event.Path, coll_->GetID(), localNode->ID, true, trace);
    return {};
  }
  return uploader_->CreateLink(event.Path, *linked, trace);
}

// Sends the folder's name (linkName) to the server as the collection's name; collName is the
// current one and is used here just for the log. The right to rename is judged by whether this
// device holds a writer key, before anything is changed.
Status localChangesHandler::handleLinkNameChanged(const Event& event, const collection::CollectionI& collI,
                                                  std::uint64_t batchTime, const ItemInChangeListFunc& inBatch,
                                                  std::string_view collName, std::string_view linkName,
                                                  std::string_view trace) {
  bool mayRename = false;
  switch (collI.ProtocolVersion()) {
    // Version 1 has its keys on the collection itself; version 2 has them on the effective root
    // folder, which may carry none.
    case 1: {
      auto keys = collI.GetKeys();
      mayRename = keys && keys->WriterKey(-1).has_value();
      break;
    }
    case 2: {
      const auto* v2 = collection::ToV2(collI);
      if (!v2) return fail(collection::ErrExpectedCollectionV2);
      mayRename = v2->EffectiveRootDir.Keys && v2->EffectiveRootDir.Keys->WriterKey(-1).has_value();
      break;
    }
    default:
      return fail(collection::ErrInvalidProtocolVersion);
  }
  if (!mayRename) return fail(errRenameReadOnly);
  // A rename also leaves a link stored under the old path. It is removed through the normal
  // decision before the collection is renamed, so if that fails the collection keeps its name.
  // Other events have no old path to clear.
  if (event.Action == Op::Rename) {
    auto removed = watcher::NewDriveEvent(Op::Remove, event.OldPath);
    if (auto st = processChangedPathname(removed, inBatch, batchTime, trace); !st)
      return fail(st.error().wrap("failed to remove the old link"));
  }
  logging::UserField(userID_)
      .WithField("trace", std::string(trace))
      .WithField("currentName", std::string(collName))
      .WithField("newName", std::string(linkName))
      .Info("rename a collection from fs");
  if (auto renamed = ws_.SetCollectionAttributes(collI, linkName); !renamed)
    return fail(renamed.error().wrap("failed to rename the collection"));
  if (deps_.collectionsMonitor) {
    // The server has taken the new name by now, so a failed refresh is logged and the rename still
    // counts as done.
    if (auto refreshed = deps_.collectionsMonitor->RefreshCollection(collI.GetID()); !refreshed)
      logging::UserField(userID_).WithError(refreshed.error()).Error("failed to refresh collection");
  }
  return {};
}

// Gives a read-only link folder its collection's name again, through a hidden name in the same
// folder. The collection's name comes from the server, so it must be one safe name segment.
Status localChangesHandler::renameLinkFolderBack(std::string_view path, std::string_view collName,
                                                 std::string_view trace) {
  // Checked before the first rename, so a refused name leaves the folder where it was.
  if (auto safe = collection::CheckLocalName(collName); !safe)
    return fail(safe.error().wrap("the collection's name is no folder name"));
  const std::string parent = pfs::Dir(path);
  // For "/u/Docs" and the name "Papers" the folder goes to a hidden name in "/u" and from there to
  // "/u/Papers". The time in the hidden name keeps repeated attempts from colliding.
  const std::string hidden = pfs::Join(parent, fmt::format(".zembrix-nosync.{}-{}", collName, NowNs()));
  if (auto first = pfs::Rename(path, hidden); !first) return first;
  auto second = pfs::Rename(hidden, pfs::Join(parent, collName));
  if (second) return {};
  // Left under the hidden name the folder would be out of sight and out of sync.
  if (auto back = pfs::Rename(hidden, path); !back)
    logging::UserField(userID_)
        .WithError(back.error())
        .WithField("path", std::string(path))
        .WithField("trace", std::string(trace))
        .Error("failed to give the link folder its name back");
  // The error is returned even when the folder got its earlier name back, because the collection's
  // name was not restored.
  return second;
}

// Hands the load to the syncer manager and returns the outcome of that exchange. processLinkChange
// depends on the error kinds in it to recognise a moved or duplicated shared folder.
Status localChangesHandler::initiateSyncerLoad(const ID& linkedCollectionID, std::string_view collRoot,
                                               std::string_view trace) {
  // Without a channel this must fail: reported as success, it would let processLinkChange go on to
  // create a link that no syncer serves.
  if (!deps_.eventChan) return fail("no syncer manager to load the syncer");
  initiateNewSyncerLoadEventData data{stopper_.ctx, coll_->GetID(), linkedCollectionID, std::string(collRoot),
                                      std::string(trace)};
  return SendSyncerManagerEvent(*deps_.eventChan, kLoadNewSyncerEvent, std::move(data), stopper_.ctx);
}

Status localChangesHandler::processDelete(const Event& event, std::string_view trace) {
  if (auto deleted = uploader_->Delete(event.Path, trace); !deleted) {
    logging::UserField(userID_)
        .WithError(deleted.error())
        .WithField("event", event.Path)
        .WithField("trace", std::string(trace))
        .Error("");
    return deleted;
  }
  return {};
}

// Chooses between deleting a path whole and deleting only its synced part. The partial way is for
// a stored status node with further nodes below it in the sync tree: deleting such a folder whole
// would also take entries that were never synced to this device.
Status localChangesHandler::deleteProcessMode(const Event& event, const StoredNode& node,
                                              const ItemInChangeListFunc& inBatch, std::uint64_t batchTime,
                                              std::string_view trace) {
  if (node && deps_.isStatusNode && deps_.isStatusNode(node->ID) && deps_.syncTreeStore) {
    auto below = deps_.syncTreeStore->GetSyncTreeChildNodes(node->ID);
    if (below && !below->empty()) return processPartialDelete(event, *node, inBatch, batchTime, trace);
  }
  return processDelete(event, trace);
}

Status localChangesHandler::processPartialDelete(const Event& event, const appdata::StoreNode& node,
                                                 const ItemInChangeListFunc& inBatch, std::uint64_t batchTime,
                                                 std::string_view trace) {
  // The names come from the store, since the folder is already gone from the disk.
  auto children = deps_.store->GetNodeChildren(node.ID);
  if (!children) {
    logging::UserField(userID_)
        .WithError(children.error())
        .WithField("event", event.Path)
        .WithField("trace", std::string(trace))
        .Error("partial delete process failed");
    return fail(children.error());
  }
  watcher::EventsMap paths;
  for (const auto& [id, name] : *children) {
    std::string child = pfs::Join(event.Path, name);
    paths.emplace(child, Event{child});
  }
  // The folder's own entry stays: only what is synced here goes, each child by the whole decision.
  for (const auto& child : getSortedEventPath(paths)) {
    if (inBatch(child)) continue;
    // Each child goes through sync again, which returns without deleting when the child's
    // selective sync is OFF. A child that is itself partly synced comes back to deleteProcessMode
    // and is split in the same way.
    auto removed = watcher::NewDriveEvent(Op::Remove, child);
    // The first failure stops the loop; children handled before it stay deleted, and the folder's
    // event is filed along with the failing child's.
    if (auto st = processChangedPathname(removed, inBatch, batchTime, trace); !st) return st;
  }
  return {};
}

}  // namespace zx::filesync
