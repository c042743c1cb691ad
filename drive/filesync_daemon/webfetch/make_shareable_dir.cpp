/*
 * Promotes one directory to a collection of its own in a fixed order: snapshot the directory,
 * create the new collection around its unwrapped key, then send the content and the link until the
 * server agrees. MakeShareableDir does the checks and the creation and hands the snapshot to
 * makeShareableDirHelper, which owns the retry loop. When the server answers CONFLICT, the helper
 * fetches what changed since the snapshot's Seq, and changesOnly trims that to the part worth
 * sending again. Failures before the creation give no id; later ones give the new collection's id
 * with the error.
 */
#include "drive/filesync_daemon/webfetch/make_shareable_dir.hpp"

#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/frame.hpp"
#include "drive/filesync_daemon/collection/indexed_snapshot.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::webfetch {
namespace {

namespace pb = ::collection;
using collection::DirRecord;
using collection::ID;
using collection::IndexedSnapshot;

// Applies to the first snapshot, which covers the whole directory. The snapshots after a CONFLICT
// go through DirSnapshot, which is given no limit here.
constexpr std::uint64_t kSnapshotPageLimit = 5000;

// What a resend copies after a CONFLICT: only the records changed since the snapshot. The
// directories that come along to name the changes list just those, and a deleted entry, which no
// listing names any more, joins its parent's list so that its delete is sent.
IndexedSnapshot changesOnly(IndexedSnapshot delta, const IndexedSnapshot& previous, const ID& dirID) {
  // The result must hold dirID even if the delta does not, because the next round passes this
  // result in as previous and looks the directory up there again. It is added before the ids are
  // gathered, so it also counts as changed.
  if (delta.GetDir(dirID) == nullptr) {
    if (const auto* dir = previous.GetDir(dirID)) delta.AddDir(*dir);
  }
  std::unordered_set<ID> changed;
  for (const auto& [id, d] : delta.Dirs) changed.insert(id);
  for (const auto& [id, f] : delta.Files) changed.insert(id);
  for (const auto& [id, l] : delta.Links) changed.insert(id);
  // Deleted entries grouped by the parent named in their own record, since the parent's entry list
  // no longer leads to them.
  std::unordered_map<ID, std::vector<ID>> deletedBelow;
  for (const auto& [id, d] : delta.Dirs)
    if (d->is_deleted()) deletedBelow[collection::ToID(d->parent_id())].push_back(id);
  // A file has a list of versions; the front one decides whether it is deleted and where it
  // belonged. A file without versions is passed over.
  for (const auto& [id, f] : delta.Files)
    if (const auto* first = f.Versions.empty() ? nullptr : f.Versions.front().get(); first && first->is_deleted())
      deletedBelow[collection::ToID(first->parent_id())].push_back(id);

  for (auto& [id, record] : delta.Dirs) {
    // The pruned record is a separate copy because the old entry list is still read while the new
    // one is filled.
    auto pruned = std::make_shared<DirRecord>(*record);
    pruned->clear_entries();
    std::unordered_set<ID> listed;
    for (const auto& e : record->entries()) {
      const ID entryID = collection::ToID(e.id());
      // With entries a, b and late in the directory and only late in the delta, the new list is
      // just late. An entry naming the directory itself is dropped, and listed keeps a repeated id
      // from being added twice.
      if (entryID != id && changed.contains(entryID) && listed.insert(entryID).second) *pruned->add_entries() = e;
    }
    // A deleted entry is added with nothing but its id. One that the listing did name is already
    // in listed and is not added again.
    if (auto gone = deletedBelow.find(id); gone != deletedBelow.end())
      for (const auto& d : gone->second)
        if (listed.insert(d).second) pruned->add_entries()->set_id(d.str());
    record = std::move(pruned);
  }
  return delta;
}

Status shareLogKey(csclient::CSClientI& c, const collection::CollectionV1& coll, const std::string& name) {
  const auto owner = coll.Keys ? coll.Keys->OwnerKey(-1) : std::nullopt;
  if (!owner) return fail(csclient::ErrOwnerKeyNil);
  const auto logViewer = coll.Keys->LogViewerKey(-1);
  if (!logViewer) return fail(csclient::ErrLogViewerKeyNil);
  return c.ShareLogKeyToAdminGroup(*owner, *logViewer, name, coll.ID);
}

Status makeShareableDirHelper(csclient::CSClientI& c, const DirRecord& fromDir, const ID& linkID,
                              const collection::Version& linkVersion, IndexedSnapshot snap,
                              const collection::CollectionV1& newCollection, const ID& collID, const ID& dirID,
                              const std::string& dirName, const collection::PermissionKeys& keys,
                              const std::vector<csclient::SnapshotRequestOption>& snapshotOpts) {
  // These checks come after the collection was created, so a missing key here still reaches the
  // caller together with the new collection's id.
  if (!keys.OwnerKey(-1)) return fail(csclient::ErrOwnerKeyNil);
  if (!keys.ReaderKey(-1)) return fail(csclient::ErrReaderKeyNil);
  if (!keys.SharerKey(-1)) return fail(csclient::ErrSharerKeyNil);
  const auto log = logging::UserField(c.GetUserID());
  int lastStatus = pb::OK;
  // The counter moves only on an answer that is neither OK nor CONFLICT. A conflict goes round
  // again with a fresh delta and leaves the count as it was.
  for (int refused = 0; refused < kMakeShareableAttempts;) {
    auto answer = c.MakeShareable(&fromDir, linkID, linkVersion, collID, snap, keys, dirID, newCollection, dirName,
                                  snapshotOpts);
    // A call that fails without an answer ends the loop at once; the attempts are for answers that
    // carry a status.
    if (!answer) {
      log.WithField("err", answer.error()).Error("MakeShareable: error in bulk update");
      return fail(answer.error());
    }
    lastStatus = collection::AnswerStatus(*answer);
    if (lastStatus == pb::CONFLICT) {
      log.WithField("err", collection::MethodStatusText(pb::MAKE_SHAREABLE, lastStatus))
          .Error("MakeShareable: conflict, retry fetching snapshot and bulk upload");
      collection::ProgressBar bar(0);
      // Starting at snap.Seq limits the answer to later changes, and deleted entries are asked for
      // so that changesOnly can pass deletes on. As snap is then replaced by the delta, a second
      // conflict starts from the delta's sequence.
      auto changes = c.DirSnapshot(bar, collID, dirID, {snap.Seq, 0}, keys, true, false, false, snapshotOpts);
      if (!changes) return fail(changes.error());
      snap = changesOnly(std::move(*changes), snap, dirID);
      continue;
    }
    if (lastStatus != pb::OK) {
      ++refused;
      continue;
    }
    // Failing to share the log key is only logged: the directory is already promoted, so the
    // result stays a success.
    if (auto shared = shareLogKey(c, newCollection, dirName); !shared)
      log.WithField("err", shared.error()).Error("createCollection: Log key not sent to Admin group");
    return {};
  }
  // A server that keeps refusing would otherwise hold the caller for ever.
  return fail(fmt::format("MakeShareable: no success after {} attempts, last answer {}", kMakeShareableAttempts,
                          collection::MethodStatusText(pb::MAKE_SHAREABLE, lastStatus)));
}

}  // namespace

std::pair<std::optional<ID>, Status> MakeShareableDir(csclient::Client& ws, const collection::PrivateKeyI& userKey,
                                                      const collection::CollectionV1& coll, const ID& dirID,
                                                      const std::string& dirName,
                                                      const UpdateCollectionFunc& updateCollection,
                                                      const std::vector<csclient::SnapshotRequestOption>& snapshotOpts) {
  if (dirName.empty()) return {std::nullopt, fail("dirName must not be empty")};
  // The options are applied here just to get at the progress callback; the same list is also
  // passed on to the snapshot calls.
  csclient::snapshotRequestOptions options;
  for (const auto& o : snapshotOpts) o(options);
  const auto report = [&](const std::string& text) {
    if (options.progress) options.progress(text);
  };
  // Link id and version are made once, before the first request, so repeated MAKE_SHAREABLE
  // attempts name the same link.
  auto linkID = collection::NewID();
  if (!linkID) return {std::nullopt, fail(linkID.error())};
  auto linkVersion = collection::NewVer();
  if (!linkVersion) return {std::nullopt, fail(linkVersion.error())};
  if (!coll.Keys) return {std::nullopt, fail(csclient::ErrReaderKeyNil)};

  collection::ProgressBar bar(0);
  auto snap = ws.DirSnapshotWithLimit(bar, coll.ID, dirID, {0, 0}, *coll.Keys, false, false, false,
                                      kSnapshotPageLimit, snapshotOpts);
  if (!snap) return {std::nullopt, fail(snap.error())};
  const auto* found = snap->GetDir(dirID);
  if (found == nullptr) return {std::nullopt, fail("no directory in snapshot")};
  // A copy, because the snapshot is moved into the helper and replaced there after a conflict,
  // while this record is used in each round.
  const DirRecord dir = *found;
  auto dirKey = collection::UnwrapFSKWithKeyVersion(dir.wrapped_dir_key(), coll.Keys->ReaderKeys, ws.GetUserID());
  if (!dirKey) return {std::nullopt, fail(dirKey.error())};
  auto init = collection::NewInitCollectionWithDirKey(userKey, dirName, std::move(*dirKey), ws.GetUserID(), dirID,
                                                      collection::ToVersion(dir.version()));
  if (!init) return {std::nullopt, fail(init.error())};

  const auto start = std::chrono::steady_clock::now();
  // From here on the collection exists on the server, so the error return below carries its id.
  auto created = ws.CreateCollection(**init);
  if (!created) return {std::nullopt, fail(created.error())};
  const auto elapsed = std::chrono::steady_clock::now() - start;
  auto newCollection = *created;
  report(csclient::snapshotProgressWithElapsed(elapsed, "created new collection"));
  report("making directory shareable");

  if (auto st = makeShareableDirHelper(ws, dir, *linkID, *linkVersion, std::move(*snap), *newCollection, coll.ID,
                                       dirID, dirName, *coll.Keys, snapshotOpts);
      !st)
    return {newCollection->ID, st};
  // Set only after the helper succeeded, and before updateCollection, so the callback receives a
  // collection already marked complete.
  if (newCollection->RootDirInfo) newCollection->RootDirInfo->IsComplete = true;
  report("makeShareableDir success");
  // The callback may be empty, in which case the caller just gets the id.
  if (updateCollection) updateCollection(newCollection);
  return {newCollection->ID, {}};
}

}  // namespace zx::webfetch
