/*
 * Turns one collection's change notifications into pages of records and hands those to
 * SyncSnapshot, which does the placing. NotifEventAction sorts a notification by event and
 * sequence number; an entry change then goes through Sync alone or, when FetchEntryAhead has read
 * its record and AppliesAsFetched agrees, through SyncFetched together with others. Records and
 * downloaded blocks are moved out of a FetchedEntry when they are used, so one serves a single
 * application. Sync may also replace the handler's coll with a refetched collection, which later
 * calls then see.
 */
#include "drive/filesync_daemon/download/notification.hpp"

#include <fmt/format.h>

#include "drive/filesync_daemon/download/entry_record.hpp"

#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/block_download.hpp"
#include "drive/filesync_daemon/fsutil/fsutil.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "drive/filesync_daemon/util/random.hpp"
#include "platform/fs/fs.hpp"
#include "proto/collections.pb.h"

namespace zx::download {

namespace pb = ::collection;
namespace pfs = platform::fs;
using Notification = pb::FSMessage_Notification;

namespace {

using collection::ToID;

// Both the known tree and the notification are asked: a folder just given an access list is not in
// the tree yet, while a deletion may come without a dir part.
bool IsACLDir(const collection::CollectionI& coll, const ID& id, const pb::FSMessage_Notification_Node& node) {
  if (coll.ProtocolVersion() != 2) return false;
  if (const auto* v2 = collection::ToV2(coll); v2 && v2->ACLTree.contains(id)) return true;
  return node.has_dir() && node.dir().acl_size() > 0;
}

// The server's failures name their status in the text, "(method=..., err=NOT_FOUND)".
bool GoneOnServer(const Error& err) { return err.message().find("err=NOT_FOUND)") != std::string::npos; }

}  // namespace

// Overflow, rename and unshare are decided before the sequence is looked at, so they get their
// answer whatever their number. With lastSeq 4, a CREATE numbered 5 gives 3 and a PERMISSIONS
// numbered 5 gives 2, while a CREATE numbered 6 (a gap) or 4 (a repeat) is logged and gives 0. The
// caller has to advance lastSeq itself.
int NotifEventAction(std::uint64_t seq, int event, std::uint64_t lastSeq, std::string_view userID,
                     std::string_view trace) {
  switch (event) {
    case Notification::OVERFLOW:
    case Notification::COLLECTION_RENAME:
      return 0;
    case Notification::UNSHARE:
      return 1;
    default:
      break;
  }
  if (seq == lastSeq + 1) {
    switch (event) {
      case Notification::CREATE:
      case Notification::UPDATE:
      case Notification::DELETE:
        return 3;
      default:
        return 2;
    }
  }
  logging::UserField(userID)
      .WithField("event", Notification::Event_Name(static_cast<Notification::Event>(event)))
      .WithField("actualSeq", seq)
      .WithField("expectedSeq", lastSeq + 1)
      .WithField("trace", std::string(trace))
      .Info("seqs don't match");
  return 0;
}

// Once the record is read, a step that fails returns the entry with blocks.plaintext still empty,
// which Sync and SyncFetched take to mean that no blocks came along. The blocks are attached last,
// when their hash is known.
std::unique_ptr<FetchedEntry> FetchEntryAhead(const Context& ctx, csclient::CSClientI& ws,
                                              const collection::CollectionI& coll, const FSSnapshot& snap,
                                              const Notification& n, bool withBlocks) {
  const ID id = ToID(n.node().id());
  auto fetched = std::make_unique<FetchedEntry>(FetchedEntry{collection::IndexedSnapshot(snap.userID), {}, {}});
  auto version = AddEntryRecord(ws, coll, id, pb::FILE, fetched->page);
  if (!version) return nullptr;
  fetched->version = *version;
  // Null when the record under this id is not a file. A file with two data entries, or with its
  // data omitted, also ends with the record alone; one with no entry or a single one goes on.
  const auto* file = fetched->page.GetFile(id);
  // Small files only, as the snapshot applier fetches ahead: a large one is worth no guess.
  if (!withBlocks || *version != n.node().version() || !file || file->data_omitted() || file->data_size() > 1)
    return fetched;
  auto blocks = BlocksWithoutRewrap(snap, ws, coll, *file);
  if (!blocks) return fetched;
  auto reader = blocks->Download(ctx, *file, snap.settings.trace, snap.collRoot);
  // A failed download is not the notification's failure: its own turn downloads it again.
  if (!reader->Flush() || reader->Name().empty()) return fetched;
  // Out of the download's own folder, here rather than on the applying thread, whose time
  // each file's folder would otherwise cost; beside the files, so that it goes into place by a
  // rename.
  const std::string got = reader->Name();
  // The random part keeps files fetched side by side from taking each other's name in the
  // collection's folder.
  const std::string plaintext = pfs::Join(snap.collRoot, std::string(fsutil::kFetchedFilePrefix) + util::RandString(12));
  if (!pfs::Rename(got, plaintext)) return fetched;
  (void)reader->CloseReader();
  reader.reset();
  FetchedBlocks blocksGot(id, collection::ToVersion(*version), plaintext, "");
  auto hash = osutil::FileHash(plaintext);
  if (!hash) return fetched;
  blocksGot.hash = *hash;
  fetched->blocks = std::move(blocksGot);
  return fetched;
}

// A record read ahead may already be newer than the notification, hence the version test. Under
// protocol 2 the file's maintainer must be in the known tree; Sync answers a missing one by
// refetching the collection, which SyncFetched does not do.
bool AppliesAsFetched(const collection::CollectionI& coll, const Notification& n, const FetchedEntry& fetched) {
  if (fetched.version != n.node().version()) return false;
  if (coll.ProtocolVersion() != 2) return true;
  const ID maintainer = ToID(n.node().file().maintainer_id());
  const auto* v2 = collection::ToV2(coll);
  return maintainer.IsZero() || (v2 && v2->ACLTree.contains(maintainer));
}

SyncSnapshotOptions NotificationHandler::options(std::string_view trace) const {
  SyncSnapshotOptions opts;
  opts.trace = std::string(trace);
  opts.tracker = tracker;
  opts.shouldSyncedToLocalDeviceFS = shouldSyncedToLocalDeviceFS;
  return opts;
}

Status NotificationHandler::SyncFetched(std::string_view trace, std::span<const Notification* const> notifications,
                                        std::span<FetchedEntry* const> fetched) {
  // One index reads both spans, notifications[i] belonging to fetched[i], so unequal lengths are
  // refused before anything is moved.
  if (!store || !syncer || !ws || !coll || notifications.size() != fetched.size())
    return fail("notification handler is not set up");
  collection::IndexedSnapshot page(syncer->userID);
  std::unordered_map<ID, FetchedBlocks> blocks;
  SyncSnapshotOptions opts = options(trace);
  for (std::size_t i = 0; i < notifications.size(); ++i) {
    const auto& node = notifications[i]->node();
    const ID id = ToID(node.id());
    auto record = fetched[i]->page.Files.find(id);
    if (record == fetched[i]->page.Files.end()) return fail(fmt::format("no record fetched for entry {}", id.String()));
    // The page is keyed by id, which is why the notifications must be of different files. The
    // record is moved out, so after an error further on the earlier entries no longer hold theirs.
    page.Files[id] = std::move(record->second);
    if (!node.name().empty()) opts.names[id] = node.name();
    if (!fetched[i]->blocks.plaintext.empty()) blocks.emplace(id, std::move(fetched[i]->blocks));
  }
  // opts only points to the map, which has to live until SyncSnapshot returns.
  opts.fetched = &blocks;
  return SyncSnapshot(*ws, *coll, page, *syncer, *store, opts);
}

// Checks the access tree, builds a page of one entry and applies it. The page comes from the
// notification itself for a deletion, else from the record fetched ahead, else from a new read.
// ErrNeedResyncACLNodeSnapshotHistory and ErrViewOnlyACLNode are returned before anything is
// placed, ErrNeedACLTreeRefresh after the deletion has been.
Status NotificationHandler::Sync(std::string_view trace, const Notification& n) {
  if (!store || !syncer || !ws || !coll) return fail("notification handler is not set up");
  const auto& node = n.node();
  const ID id = ToID(node.id());
  const ID collID = coll->GetID();
  auto keys = coll->GetKeys();
  if (!keys) return fail(Error(csclient::ErrReaderKeyNil));
  collection::IndexedSnapshot page(syncer->userID);
  std::unordered_map<ID, FetchedBlocks> blocks;
  SyncSnapshotOptions opts = options(trace);
  // The notification's name is the entry's as of its version; a later change (a move to
  // another folder) makes it one that the current folder key does not open.
  auto useName = [&](const std::string& version) {
    if (!node.name().empty() && version == node.version()) opts.names[id] = node.name();
  };

  const bool isDelete = n.event() == Notification::DELETE;
  const bool aclDir = node.type() == pb::DIR && IsACLDir(*coll, id, node);
  if (!isDelete && coll->ProtocolVersion() == 2) {
    if (aclDir) {
      // An ACL folder without a stored node is not placed from this one notification: the caller
      // is told to sync its subtree. One already stored goes on as an ordinary change.
      auto stored = store->GetNode(id);
      if (!stored) return fail(stored.error());
      if (!*stored) return fail(ErrNeedResyncACLNodeSnapshotHistory);
    }
    const ID maintainer = ToID(node.has_file() ? node.file().maintainer_id() : node.dir().maintainer_id());
    const auto* v2 = collection::ToV2(*coll);
    if (!maintainer.IsZero() && v2 && !v2->ACLTree.contains(maintainer)) {
      auto fresh = ws->FetchCollection(collID);
      if (!fresh) return fail(fresh.error());
      // v2 belongs to the collection being replaced and must not be used from here on. The new
      // collection stays in place even when the maintainer turns out to be view only.
      coll = *fresh;
      if ((*fresh)->IsViewOnlyACLNode(maintainer)) return fail(ErrViewOnlyACLNode);
    }
  }

  if (isDelete) {
    // Only what placing a deletion needs: the entry's id and kind.
    switch (node.type()) {
      case pb::DIR: {
        pb::FSMessage_Dir d;
        d.set_id(node.id());
        d.set_parent_id(node.parent_id());
        d.set_is_deleted(true);
        page.AddDir(std::move(d));
        break;
      }
      case pb::LINK: {
        pb::FSMessage_Link l;
        l.set_id(node.id());
        l.set_parent_id(node.parent_id());
        l.set_linked_collection_id(node.link().linked_collection_id());
        l.set_is_deleted(true);
        page.AddLink(std::move(l));
        break;
      }
      // Every type other than DIR and LINK is recorded as a file, the one kind whose deletion also
      // passes on the version here.
      default: {
        pb::FSMessage_File f;
        f.set_id(node.id());
        f.set_parent_id(node.parent_id());
        f.set_version(node.version());
        f.set_is_deleted(true);
        page.AddFile(std::move(f));
        break;
      }
    }
  } else if (fetched && fetched->version == node.version()) {
    // Reached on an exact version match only; a record of another version is left alone and the
    // entry is read again below.
    page = std::move(fetched->page);
    useName(fetched->version);
    if (!fetched->blocks.plaintext.empty()) blocks.emplace(id, std::move(fetched->blocks));
    opts.fetched = &blocks;
  } else {
    // The notification lacks the blocks and keys that placing needs: the entry's record has them.
    // An entry gone since is left to the DELETE that follows.
    auto version = AddEntryRecord(*ws, *coll, id, node.type(), page, node.parent_id());
    if (!version) {
      // Success with nothing applied, so that the caller can count this notification as done and
      // go on to the next.
      if (GoneOnServer(version.error())) return {};
      return fail(version.error());
    }
    useName(*version);
  }
  if (auto applied = SyncSnapshot(*ws, *coll, page, *syncer, *store, opts); !applied) return applied;
  // Creating or deleting a link changes which collections are linked, an UPDATE does not call for
  // it. A failure is only logged, since the link itself has been applied by now.
  if (node.type() == pb::LINK && n.event() != Notification::UPDATE && updateDefaultCollectionSyncTree) {
    if (auto updated = updateDefaultCollectionSyncTree(); !updated)
      logging::UserField(syncer->userID).WithError(updated.error()).WithField("trace", std::string(trace))
          .Warn("could not update the default collection's sync tree");
  }
  // Reported last, so that the entry is already gone locally and only the tree is left for the
  // caller to refresh.
  if (isDelete && aclDir) return fail(ErrNeedACLTreeRefresh);
  return {};
}

}  // namespace zx::download
