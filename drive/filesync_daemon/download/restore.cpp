/*
 * Puts a single path back to the server's state. RestorePath looks up the stored node, restoreNode
 * reads its record again and applies it through SyncSnapshot, and for a folder ApplyDirPages
 * brings the content; a path without a node goes to TrashOrForceRemove. The store, client and
 * tracker are borrowed and must outlive the handler, while the collection is shared and can be
 * exchanged between calls.
 */
#include "drive/filesync_daemon/download/restore.hpp"

#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/download/entry_record.hpp"
#include "drive/filesync_daemon/download/snapshot.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/trash.hpp"
#include "proto/collections.pb.h"

namespace zx::download {

namespace pb = ::collection;
namespace pfs = platform::fs;

RestoreHandler::RestoreHandler(appdata::SyncStoreI& store, std::string userRoot, std::string tempDir,
                               csclient::CSClientI& client, std::shared_ptr<const collection::CollectionI> coll,
                               syncstatetracker::IEntryStateTracker* tracker)
    : store_(store),
      userRoot_(std::move(userRoot)),
      tempDir_(std::move(tempDir)),
      client_(client),
      coll_(std::move(coll)),
      tracker_(tracker) {}

std::unique_ptr<RestoreHandler> NewRestorePathHandler(appdata::SyncStoreI& store, std::string userRoot,
                                                      std::string tempDir, csclient::CSClientI& client,
                                                      std::shared_ptr<const collection::CollectionI> coll,
                                                      syncstatetracker::IEntryStateTracker* tracker) {
  return std::make_unique<RestoreHandler>(store, std::move(userRoot), std::move(tempDir), client, std::move(coll),
                                          tracker);
}

// Takes no lock, so it must not run while another thread is inside a restore. The next call uses
// the new collection's keys and ids.
void RestoreHandler::UpdateCollection(std::shared_ptr<const collection::CollectionI> coll) { coll_ = std::move(coll); }

Status RestoreHandler::TrashOrForceRemove(std::string_view path, std::string_view trace) {
  auto log = logging::UserField(client_.GetUserID()).WithField("path", std::string(path)).WithField("trace", std::string(trace));
  // Nothing at the path counts as success. Lstat looks at a link itself, so a link whose target is
  // missing is still found and moved.
  if (!pfs::Lstat(path)) return {};
  auto trashed = pfs::MoveToTrash(path, trashDir);
  if (trashed) return {};
  // Never removed by force: the item may hold local work that never reached the server.
  log.WithError(trashed.error()).Warn("failed to trash");
  // The tracker may be null; the refusal is then only logged and returned.
  if (tracker_) tracker_->AddError(path, trashed.error(), coll_->GetID(), false, trace);
  return fail(trashed.error());
}

Status RestoreHandler::RestorePath(const Context& ctx, std::string_view path, const SyncStateFunc& syncState,
                                   std::string_view trace) {
  auto node = store_.GetNodeFromPath(path);
  if (!node) return fail(node.error());
  // Another letter case is tried only while the path is vacant. Something that does lie there
  // without a node is an unknown item, and must not be taken for a node of similar spelling.
  if (!*node && !pfs::Lstat(path)) {
    node = store_.GetNodeFromPathCaseInsensitive(path);
    if (!node) return fail(node.error());
  }
  if (!*node) {
    logging::UserField(client_.GetUserID()).WithField("path", std::string(path)).WithField("trace", std::string(trace))
        .Info("trash items not in the node store");
    return TrashOrForceRemove(path, trace);
  }
  // Without a function the question is not asked and the restore goes ahead. OFF is a success that
  // leaves the disk as it is.
  if (syncState) {
    auto state = syncState(coll_->GetID(), (*node)->ID);
    if (state.Type == SyncType::OFF) return {};
  }
  // restoreNode works from the node's id, so this lookup serves as a check: a node whose path the
  // store cannot give ends here, before the server is asked.
  auto stored = store_.GetNodePath((*node)->ID);
  if (!stored) return fail(stored.error());
  return restoreNode(ctx, **node, *stored, trace);
}

Status RestoreHandler::restoreNode(const Context& ctx, const appdata::StoreNode& node, std::string_view /*path*/,
                                   std::string_view trace) {
  auto keys = coll_->GetKeys();
  if (!keys) return fail(Error(csclient::ErrReaderKeyNil));
  // The applier's root is the path stored for the collection's root node, not one derived from the
  // path being restored.
  auto rootPath = store_.GetNodePath(coll_->RootNodeID());
  if (!rootPath) return fail(rootPath.error());
  FSSnapshotSettings settings;
  settings.collRoot = *rootPath;
  settings.store = &store_;
  settings.tracker = tracker_;
  settings.trace = std::string(trace);
  settings.resyncMode = true;
  auto snap = NewFSSnapshot(ctx, client_.GetUserID(), userRoot_, tempDir_, keys->ReaderKeys, std::move(settings));
  SyncSnapshotOptions opts;
  opts.trace = std::string(trace);
  collection::IndexedSnapshot page(client_.GetUserID());
  // The record is read anew rather than rebuilt from the store, so the entry comes back as the
  // server has it now.
  if (auto added = AddEntryRecord(client_, *coll_, node.ID, node.FStype, page); !added) return fail(added.error());
  if (auto placed = SyncSnapshot(client_, *coll_, page, *snap, store_, opts); !placed) return placed;
  // A file or link is complete with its own record. A folder had to be placed first because its
  // pages fill it, and startNodeID is set only after that step.
  if (node.FStype != pb::DIR) return {};
  // Then everything below it, page by page.
  opts.startNodeID = node.ID;
  return ApplyDirPages(ctx, client_, *coll_, node.ID, *snap, store_, opts);
}

}  // namespace zx::download
