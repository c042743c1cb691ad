#include "drive/filesync_daemon/download/snapshot.hpp"

#include <fmt/format.h>


#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/winpath.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/local_name.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/csclient/block_download.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/on_demand_rewrap.hpp"
#include "drive/filesync_daemon/csclient/rewrap_read_keys.hpp"
#include "drive/filesync_daemon/csclient/snapshot_cursor.hpp"
#include "drive/filesync_daemon/download/fetch_ahead.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "drive/filesync_daemon/util/random.hpp"
#include "platform/fs/fs.hpp"
#include "proto/collections.pb.h"

namespace zx::download {

namespace pb = ::collection;
namespace pfs = platform::fs;

namespace {

using collection::kNewest;

// Small files fetched at once while the page is applied in order: enough to cover a round
// trip with the disk work of the files before, few enough that a wrong guess costs little.
constexpr std::size_t kFetchAheadWorkers = 8;
constexpr std::size_t kFetchAheadWindow = 16;
// File records stored in one commit: each commit waits for the disk twice, which would
// otherwise be most of a small file's time; and each writes new copies of the parts of the store
// it changes, whose old ones the file keeps until two commits later, so that commits of many
// records grow the file, and the part of it the daemon maps, by most of its records' pages.
constexpr std::size_t kFilesPerCommit = 32;

using collection::ToID;
using collection::ToVersion;

bool Inside(std::string_view path, std::string_view root) {
  auto rel = winpath::rel(root, path);
  return rel && *rel != "." && !rel->starts_with("..");
}

// The client block downloads go through: the snapshot's block source's, else the page's.
csclient::CSClientI* ownClient(const FSSnapshot& snap, csclient::CSClientI& client) {
  const BlockDownloader* given = snap.settings.blockStore.get();
  return given && given->client ? given->client : &client;
}

// One entry of the page, whatever its kind.
struct Record {
  pb::FSType type = pb::FILE;
  ID id, parent;
  collection::Version version;
  bool deleted = false;
  const pb::FSMessage_Dir* dir = nullptr;
  const pb::FSMessage_File* file = nullptr;
  const pb::FSMessage_Link* link = nullptr;
  std::uint64_t lastUpdate = 0, msecs = 0;
  ID maintainer, readKeyNode;
};

class Applier {
 public:
  Applier(csclient::CSClientI& client, const collection::CollectionI& coll, const collection::IndexedSnapshot& page,
          FSSnapshot& snap, appdata::SyncStoreI& store, const SyncSnapshotOptions& opts)
      : client_(client),
        coll_(coll),
        page_(page),
        snap_(snap),
        store_(store),
        opts_(opts),
        fs_(snap.userRoot, snap.tempDir, snap.userID, coll.GetID()),
        collID_(coll.GetID()),
        trace_(opts.trace.empty() ? snap.settings.trace : opts.trace),
        log_(logging::UserField(snap.userID).WithField("collID", collID_.String()).WithField("trace", trace_)) {
    tracker_ = opts.tracker ? opts.tracker : snap.settings.tracker;
    names_ = opts.names;
    shouldSync_ = opts.shouldSyncedToLocalDeviceFS ? opts.shouldSyncedToLocalDeviceFS
                                                   : snap.settings.shouldSyncedToLocalDeviceFS;
  }

  Status Run() {
    auto keys = coll_.GetKeys();
    if (!keys) return fail(Error(csclient::ErrReaderKeyNil));
    keys_ = keys;
    if (coll_.ProtocolVersion() == 2) {
      v2_ = collection::ToV2(coll_);
      if (!v2_) return fail(collection::ErrExpectedCollectionV2);
      if (!v2_->EffectiveRootDir.NameKey.empty()) dirKeys_[coll_.RootNodeID()] = v2_->EffectiveRootDir.NameKey;
    }
    collect();
    // Parents before children; deletes after every move, so nothing that moved out of a
    // deleted folder goes with it.
    auto applied = applyAllLive();
    // What was placed before a failure is kept: its bytes are in place.
    if (auto saved = saveFiles(); !saved && applied) applied = saved;
    if (!applied) return applied;
    std::sort(gone_.begin(), gone_.end(), [](const Record& a, const Record& b) { return a.type == pb::FILE && b.type != pb::FILE; });
    for (const auto& r : gone_)
      if (auto st = applyDeleted(r); !st) return st;
    if (notSafe_) return fail(ErrNotSafeName);
    if (needRewrap_) return fail(ErrNeedRewrap);
    return {};
  }

 private:
  Status applyAllLive() {
    for (std::size_t i = 0; i < live_.size(); ++i) {
      // Files come after every folder of the page, so their parents are in place by then.
      if (live_[i].type == pb::FILE) fetchAhead(i);
      auto st = applyLive(live_[i]);
      fetches_.Forget(live_[i].id);
      if (!st) return st;
    }
    return {};
  }

  // A file's record waits for the next shared commit; it is marked synced once that is made.
  // Nothing is lost when the program ends first: the cursor is stored after the page, so the
  // page is applied again, and a file already in place with the server's content is kept as it
  // is (its bytes were flushed before it was put there).
  Status saveFile(appdata::FileRecord record, std::string syncedPath) {
    unsaved_.push_back(std::move(record));
    unsavedPaths_.push_back(std::move(syncedPath));
    return unsaved_.size() < kFilesPerCommit ? Status{} : saveFiles();
  }

  Status saveFiles() {
    if (unsaved_.empty()) return {};
    auto stored = store_.UpsertFiles(unsaved_);
    if (stored && tracker_)
      for (std::size_t i = 0; i < unsaved_.size(); ++i)
        if (!unsavedPaths_[i].empty()) tracker_->AddSynced(unsavedPaths_[i], collID_, unsaved_[i].ID, false, trace_);
    unsaved_.clear();
    unsavedPaths_.clear();
    return stored;
  }

  void collect() {
    std::vector<Record> dirs;
    for (const auto& [id, d] : page_.Dirs) {
      Record r;
      r.type = pb::DIR;
      r.id = id;
      r.parent = ToID(d->parent_id());
      r.version = ToVersion(d->version());
      r.deleted = d->is_deleted() || d->is_expunged();
      r.dir = d.get();
      r.lastUpdate = d->last_update();
      r.maintainer = ToID(d->maintainer_id());
      r.readKeyNode = ToID(d->read_key_node_id());
      for (const auto& e : d->entries()) names_[ToID(e.id())] = e.name();
      (r.deleted ? gone_ : dirs).push_back(r);
    }
    // Depth within the page: a folder whose parent is also in it comes after that parent.
    std::unordered_map<ID, const Record*> byID;
    for (const auto& r : dirs) byID[r.id] = &r;
    auto depth = [&](const Record& r) {
      int n = 0;
      std::unordered_set<ID> seen;
      for (auto it = byID.find(r.parent); it != byID.end() && seen.insert(it->first).second;
           it = byID.find(it->second->parent))
        ++n;
      return n;
    };
    std::vector<std::pair<int, Record>> ordered;
    for (const auto& r : dirs) ordered.emplace_back(depth(r), r);
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [d, r] : ordered) live_.push_back(r);
    for (const auto& [id, l] : page_.Links) {
      Record r;
      r.type = pb::LINK;
      r.id = id;
      r.parent = ToID(l->parent_id());
      r.version = ToVersion(l->version());
      r.deleted = l->is_deleted();
      r.link = l.get();
      r.lastUpdate = l->last_update();
      (r.deleted ? gone_ : live_).push_back(r);
    }
    for (const auto& [id, index] : page_.Files) {
      if (index.Versions.empty()) continue;
      const auto& f = *index.Versions.back();
      Record r;
      r.type = pb::FILE;
      r.id = id;
      r.parent = ToID(f.parent_id());
      r.version = ToVersion(f.version());
      r.deleted = f.is_deleted() || f.is_expunged();
      r.file = &f;
      r.lastUpdate = f.last_update();
      r.msecs = f.last_update_msecs();
      r.maintainer = ToID(f.maintainer_id());
      r.readKeyNode = ToID(f.read_key_node_id());
      (r.deleted ? gone_ : live_).push_back(r);
    }
  }

  // A folder's own key: protocol 1 under the collection's reader keys, protocol 2 under those
  // of the ACL node its record names.
  Result<std::string> unwrapDirKey(const pb::FSMessage_Dir& d) {
    if (v2_) {
      auto found = readerKeysFor(ToID(d.id()), pb::DIR, ToID(d.maintainer_id()), ToID(d.read_key_node_id()),
                                 &d.wrapped_dir_key());
      if (!found) return fail(found.error().wrap("could not unwrap directory key"));
      return found->plaintext.value_or("");
    }
    if (coll_.ProtocolVersion() != 1) return fail(collection::ErrInvalidProtocolVersion);
    auto key = collection::UnwrapFSKWithKeyVersion(d.wrapped_dir_key(),
                                                   snap_.readerKeys.empty() ? keys_->ReaderKeys : snap_.readerKeys,
                                                   snap_.userID);
    if (!key) return fail(key.error().wrap("could not unwrap directory key"));
    return key;
  }

  // Protocol 2: the keys of the entry's read-key node, or of another ACL node that opens its
  // key. An entry still wrapped for a past maintainer is wrapped again for its current one
  // before the page goes on, and the page then ends with ErrNeedRewrap to be read again. An
  // ACL node maintains itself: its keys are given when it becomes one, and a rewrap would not
  // change them, so asking for the page again would never end.
  Result<csclient::onDemandReadKeyResolution> readerKeysFor(const ID& id, pb::FSType type, const ID& maintainer,
                                                            const ID& readKeyNode, const pb::FSWrappedKey* wrapped) {
    auto found = csclient::resolveReadKeys(*v2_, snap_.userID, maintainer, readKeyNode, wrapped, trace_);
    if (!found) return fail(found.error());
    const bool ownMaintainer = id == maintainer || maintainer.IsZero();
    if (!found->rewrapReason.empty() && !ownMaintainer && rewrapped_.insert(id).second) {
      auto st = csclient::rewrapSingleNode(snap_.ctx, client_, *v2_, id, type, maintainer, trace_);
      if (st) {
        needRewrap_ = true;
      } else {
        log_.WithError(st.error()).WithField("nodeID", id.String()).WithField("reason", found->rewrapReason)
            .Warn("could not rewrap a stale entry");
      }
    }
    return std::move(found->resolution);
  }

  // The key that opens the names below a folder.
  Result<std::string> dirKey(const ID& dirID) {
    if (auto it = dirKeys_.find(dirID); it != dirKeys_.end()) return it->second;
    Result<std::string> key = fail("no directory key");
    if (const auto* d = page_.GetDir(dirID); d && d->has_wrapped_dir_key()) {
      key = unwrapDirKey(*d);
    } else if (auto stored = store_.GetDir(dirID); stored && !stored->Dirkey.empty()) {
      key = stored->Dirkey;
    } else {
      auto fetched = v2_ ? client_.FetchDirWithoutEntriesV2(collID_, dirID, keys_->AccessKey(kNewest))
                         : client_.FetchDirWithoutEntriesV1(collID_, dirID, keys_->ReaderKey(kNewest));
      if (!fetched) return fail(fetched.error());
      key = unwrapDirKey(*fetched);
    }
    if (key) dirKeys_[dirID] = *key;
    return key;
  }

  // Keeps the downloads of the next small files under way while one is applied.
  void fetchAhead(std::size_t from) {
    nextAhead_ = std::max(nextAhead_, from);
    while (nextAhead_ < live_.size() && fetches_.Outstanding() < kFetchAheadWindow) {
      const Record& r = live_[nextAhead_++];
      if (!likelyDownloaded(r) || (opts_.fetched && opts_.fetched->contains(r.id))) continue;
      auto blocks = blocksFor(r, /*mayRewrap=*/false);
      if (!blocks) continue;
      fetches_.Start(r.id, [this, file = r.file, blocks = std::move(*blocks)] {
        auto reader = blocks.Download(snap_.ctx, *file, trace_, tempParent());
        // Flushed here, beside the other fetches, rather than one after another in order; a
        // failure comes again when the file is put in place.
        (void)reader->Flush();
        return reader;
      });
    }
  }

  // A guess from what is stored before the entry is applied: a small file that is neither this
  // version nor this device's own upload. A wrong guess costs one download, never a change.
  bool likelyDownloaded(const Record& r) {
    if (r.type != pb::FILE || r.deleted || !r.file || r.file->data_omitted() || r.file->data_size() > 1) return false;
    if (!folderLikelyKept(r.parent)) return false;
    if (auto f = store_.GetFile(r.id); f && f->Version == r.version) return false;
    auto own = store_.Tracked(r.version, false);
    return own && !*own;
  }

  // Asked once a folder a page: each asking reads the sync-tree store, and a page of a large
  // folder would ask it for every file.
  bool folderLikelyKept(const ID& folder) {
    if (!shouldSync_) return true;
    auto [guess, first] = keptGuess_.try_emplace(folder, true);
    if (first) guess->second = shouldSync_(collID_, folder).Type != SyncType::OFF;
    return guess->second;
  }

  // Where downloads are written: beside the files they become, on the same volume, so that
  // putting them in place is a rename.
  const std::string& tempParent() const { return snap_.collRoot; }

  // The blocks of a file version. Protocol 2 keeps block keys under the file's read-key node;
  // an entry still wrapped for a past maintainer is rewrapped when mayRewrap, and else not
  // fetched ahead (the download in order then rewraps it).
  Result<BlockDownloader> blocksFor(const Record& r, bool mayRewrap) {
    if (!mayRewrap || !v2_) return BlocksWithoutRewrap(snap_, client_, coll_, *r.file);
    BlockDownloader own{{}, collID_, ownClient(snap_, client_)};
    auto found = readerKeysFor(r.id, pb::FILE, r.maintainer, r.readKeyNode, csclient::rewrapFileProbeWrappedKey(*r.file));
    if (!found) return fail(found.error().wrap("could not find the file's reader keys"));
    own.readerKeys = std::move(found->readerKeys);
    return own;
  }

  // The entry's encrypted name: from its folder's record in the page, else its folder's listing.
  Result<std::string> encryptedName(const Record& r) {
    if (auto it = names_.find(r.id); it != names_.end()) return it->second;
    if (listed_.insert(r.parent).second) {
      auto listing = v2_ ? client_.FetchDirV2(collID_, r.parent, keys_->AccessKey(kNewest), false, true, false, false)
                         : client_.FetchDir(collID_, r.parent, keys_->ReaderKey(kNewest), false, true);
      if (!listing) return fail(listing.error());
      for (const auto& e : listing->entries()) names_.emplace(ToID(e.id()), e.name());
    }
    if (auto it = names_.find(r.id); it != names_.end()) return it->second;
    return fail(fmt::format("no name for entry {}", r.id.String()));
  }

  // Protocol 2 grants writing per ACL node: the entry's maintainer, else its folder's.
  bool mayWrite(const Record& r) {
    if (!v2_) return !keys_->WriterKeys.empty() && !keys_->ViewOnly;
    ID maintainer = r.maintainer;
    if (maintainer.IsZero())
      if (auto parent = store_.GetNode(r.parent); parent && *parent) maintainer = (*parent)->MaintainerID;
    auto node = v2_->ACLTree.find(maintainer);
    return node != v2_->ACLTree.end() && node->second.Keys && !node->second.Keys->ViewOnly &&
           node->second.Keys->WriterKey(kNewest).has_value();
  }

  bool keptHere(const Record& r, const std::string& path) {
    if (snap_.settings.shouldPathSyncLocally) {
      auto local = snap_.settings.shouldPathSyncLocally(path);
      if (local.Err && local.Type == SyncType::OFF) return false;
    }
    if (!shouldSync_) return true;
    // A new file has no rule of its own: its folder's decides.
    auto answer = shouldSync_(collID_, r.type == pb::FILE ? r.parent : r.id);
    return answer.Type != SyncType::OFF;
  }

  // A file has no rule of its own: its folder decides, and a page of a large folder holds
  // hundreds of its files, each of which would resolve the folder's path and rule again. The
  // answer holds until the page applies a folder, link or removal, which may move or re-rule it.
  bool folderKeptHere(const Record& file, const std::string& folderPath) {
    auto [kept, first] = folderKept_.try_emplace(file.parent, false);
    if (first) kept->second = keptHere(file, folderPath);
    return kept->second;
  }

  Status applyLive(const Record& r) {
    if (r.type == pb::DIR || r.type == pb::LINK) folderKept_.clear();
    if (r.id == coll_.RootNodeID() || (!opts_.startNodeID.IsZero() && r.id == opts_.startNodeID && r.type == pb::DIR &&
                                        store_.GetNode(r.id).value_or(std::nullopt).has_value()))
      return applyStart(r);
    auto encName = encryptedName(r);
    if (!encName) {
      log_.WithError(encName.error()).WithField("nodeID", r.id.String()).Error("could not find the entry's name");
      return {};
    }
    auto parentKey = dirKey(r.parent);
    if (!parentKey) return fail(parentKey.error());
    auto name = collection::DecryptFilename(*parentKey, *encName, snap_.userID);
    if (!name) return fail(name.error().wrap("could not decrypt the entry's name"));
    auto parentPath = store_.GetNodePath(r.parent);
    if (!parentPath) {
      log_.WithError(parentPath.error()).WithField("nodeID", r.id.String()).Error("parent of the entry is not stored");
      return {};
    }
    bool safe = collection::CheckLocalName(*name).has_value();
    if (!safe && mayWrite(r)) {
      auto renamed = client_.RenameID(coll_, r.parent, r.id, r.version, r.type, SafeName(*name), *collection::NewVer());
      if (!renamed) return fail(renamed.error().wrap("could not give the entry a safe name"));
      notSafe_ = true;
      return {};
    }
    const std::string path = pfs::Join(*parentPath, *name);
    if (safe && !Inside(path, snap_.collRoot)) return fail(fmt::format("entry {} lies outside the collection root", r.id.String()));

    auto existing = store_.GetNode(r.id);
    if (!existing) return fail(existing.error());
    // Where the entry was placed before, when that is a place of its own in the collection (an
    // ACL node imported from the tree has none until its record is applied).
    std::string oldPath;
    if (*existing) {
      auto p = store_.GetNodePath(r.id);
      if (p && Inside(*p, snap_.collRoot)) oldPath = *p;
    }
    switch (r.type) {
      case pb::DIR: return applyDir(r, *name, path, oldPath, safe);
      case pb::LINK: return applyLink(r, *name, path, oldPath, safe);
      default: return applyFile(r, *name, path, oldPath, safe, existing->has_value());
    }
  }

  // The page's own top (the collection root, or the folder a sync-on starts from) is already
  // in place: only its key is taken, for the names below it.
  Status applyStart(const Record& r) {
    if (!r.dir || !r.dir->has_wrapped_dir_key()) return {};
    auto key = dirKey(r.id);
    if (!key) return fail(key.error());
    return {};
  }

  Status applyDir(const Record& r, const std::string& name, const std::string& path, const std::string& oldPath,
                  bool safe) {
    auto key = dirKey(r.id);
    if (!key) return fail(key.error());
    auto stored = store_.UpsertDir(r.id, r.parent, name, r.version, *key, r.maintainer, "");
    if (!stored) return stored;
    if (!safe || !keptHere(r, path)) return {};
    if (!oldPath.empty() && oldPath != path && pfs::Stat(oldPath)) {
      if (auto moved = fs_.MoveOrCreateDir(oldPath, path, trace_); !moved) return moved;
      if (tracker_) tracker_->Move(oldPath, path, collID_, r.id, false, trace_);
    } else {
      (void)pfs::MkdirAll(path, 0700);
      if (auto made = fs_.CreateDir(path, trace_); !made) return made;
    }
    identify(path, r.id);
    if (tracker_) tracker_->AddSynced(path, collID_, r.id, false, trace_);
    return {};
  }

  Status applyLink(const Record& r, const std::string& name, const std::string& path, const std::string& oldPath,
                   bool safe) {
    const ID linked = ToID(r.link->linked_collection_id());
    if (auto stored = store_.UpsertLink(r.id, r.parent, name, r.version, linked); !stored) return stored;
    if (!safe || !keptHere(r, path)) return {};
    if (!oldPath.empty() && oldPath != path && pfs::Stat(oldPath)) {
      if (auto moved = fs_.MoveOrCreateDir(oldPath, path, trace_); !moved) return moved;
      if (tracker_) tracker_->Move(oldPath, path, collID_, r.id, true, trace_);
    }
    (void)pfs::MkdirAll(path, 0700);
    if (auto made = fs_.CreateLink(path, linked, false, trace_); !made) return made;
    if (tracker_) tracker_->AddSynced(path, collID_, r.id, true, trace_);
    return {};
  }

  Status applyFile(const Record& r, const std::string& name, const std::string& path, const std::string& oldPath,
                   bool safe, bool wasStored) {
    std::string storedHash = collection::EmptyHash();
    collection::Version storedVersion;
    if (wasStored) {
      if (auto f = store_.GetFile(r.id)) {
        storedHash = f->Hash;
        storedVersion = f->Version;
      }
    }
    const bool placed = safe && folderKeptHere(r, pfs::Dir(path));
    if (!placed) {
      // Stored without content: nothing of it is on this device.
      return saveFile({r.id, r.parent, name, r.version, wasStored ? storedHash : "", r.maintainer, "", r.lastUpdate,
                       r.msecs},
                      "");
    }
    if (!oldPath.empty() && oldPath != path && pfs::Stat(oldPath)) {
      if (auto moved = fs_.MoveOrCreateFile(oldPath, path, storedVersion != r.version, trace_); !moved) return moved;
      if (tracker_) tracker_->Move(oldPath, path, collID_, r.id, false, trace_);
    }
    std::string hash = storedHash;
    bool current = wasStored && storedVersion == r.version && pfs::Stat(path);
    if (current && snap_.settings.resyncMode) {
      // Putting a path back to the server's state: a local edit goes aside as a conflict copy.
      auto local = osutil::FileHash(path);
      current = local && *local == storedHash;
    }
    if (current) {
      // Nothing new on the server.
    } else if (auto own = store_.Tracked(r.version, false);
               own && *own && (!snap_.settings.resyncMode || pfs::Stat(path))) {
      // This device's own upload: what is on disk is that version. Putting a path back, it
      // must be on disk for that.
      if (auto h = osutil::FileHash(path)) hash = *h;
    } else {
      auto got = download(r, path, storedHash);
      if (!got) return fail(got.error());
      hash = *got;
      const std::int64_t ns = static_cast<std::int64_t>(r.lastUpdate) * 1'000'000'000 +
                              static_cast<std::int64_t>(r.msecs) * 1'000'000;
      if (r.lastUpdate != 0) (void)pfs::Chtimes(path, ns, ns);
    }
    std::string identity;
    if (auto info = pfs::Stat(path)) identity = pfs::FileIdentity(*info);
    return saveFile({r.id, r.parent, name, r.version, hash, r.maintainer, identity, r.lastUpdate, r.msecs}, path);
  }

  // Downloads the version into the temporary folder, checks it and puts it in place; the hash
  // of what was placed.
  Result<std::string> download(const Record& r, const std::string& path, const std::string& storedHash) {
    const pb::FSMessage_File* file = r.file;
    pb::FSMessage_File fetched;
    if (file->data_omitted()) {
      auto f = v2_ ? client_.FetchFileV2(collID_, r.id, keys_->AccessKey(kNewest), false)
                   : client_.FetchFileV1(collID_, r.id, *keys_, false);
      if (!f) return fail(f.error());
      fetched = std::move(*f);
      file = &fetched;
    }
    if (file == r.file)
      if (auto given = handedIn(r)) {
        auto updated = fs_.UpdateFile(path, given->plaintext, given->hash, storedHash, trace_);
        if (!updated) return fail(updated.error());
        return given->hash;
      }
    std::unique_ptr<csclient::DataBlockReader> reader;
    if (file == r.file)
      if (auto ahead = fetches_.Take(r.id)) reader = std::move(*ahead);
    if (!reader) {
      Record fresh = r;
      fresh.file = file;
      auto blocks = blocksFor(fresh, /*mayRewrap=*/true);
      if (!blocks) return fail(blocks.error());
      reader = blocks->Download(snap_.ctx, *file, trace_, tempParent());
    }
    auto tmp = intoTempDir(*reader);
    if (!tmp) return fail(tmp.error().wrap("could not download file"));
    auto cleanup = [&] { (void)pfs::RemoveTree(tmp->owned); };
    auto hash = osutil::FileHash(tmp->path);
    if (!hash) {
      cleanup();
      return fail(hash.error());
    }
    auto updated = fs_.UpdateFile(path, tmp->path, *hash, storedHash, trace_);
    cleanup();
    if (!updated) return fail(updated.error());
    return *hash;
  }

  // The download handed in with the page for this version of the file, if any; what is left
  // of its plaintext goes with it.
  std::optional<FetchedBlocks> handedIn(const Record& r) {
    if (!opts_.fetched) return std::nullopt;
    auto it = opts_.fetched->find(r.id);
    if (it == opts_.fetched->end() || it->second.version != r.version || it->second.plaintext.empty())
      return std::nullopt;
    return std::move(it->second);
  }

  // A plaintext in the temporary folder, and what to remove once it has been put in place.
  struct TempPlaintext {
    std::string path;
    std::string owned;
  };

  // The reader's finished plaintext: where it lies when the reader wrote it beside its target,
  // else moved into the temporary folder under a name of its own (copied when that lies on
  // another volume, and the reader's own folder goes).
  Result<TempPlaintext> intoTempDir(csclient::DataBlockReader& reader) {
    char none = 0;
    auto done = reader.Read(&none, 0);  // the first read waits for the whole download
    const std::string got = reader.Name();
    auto dropReaderDir = [&] {
      if (!got.empty()) (void)pfs::RemoveTree(pfs::Dir(got));
    };
    if (!done) {
      dropReaderDir();
      return fail(done.error());
    }
    if (auto flushed = got.empty() ? Status{} : reader.Flush(); !flushed) {
      dropReaderDir();
      return fail(flushed.error());
    }
    if (auto closed = reader.CloseReader(); !closed) log_.WithError(closed.error()).Warn("failed to close block reader");
    // A copy lands in a folder made for it, which goes with it.
    auto inOwnFolder = [](Result<std::string> copied) -> Result<TempPlaintext> {
      if (!copied) return fail(copied.error());
      return TempPlaintext{*copied, pfs::Dir(*copied)};
    };
    if (got.empty())  // nothing to download: an empty file
      return inOwnFolder(fs_.TempFileWithData([](std::span<char>) -> Result<std::size_t> { return 0; }));
    // Written beside its target: it goes into place from where it lies, with its folder.
    if (pfs::Dir(pfs::Dir(got)) == pfs::Clean(tempParent())) return inOwnFolder(got);
    const std::string tmp = pfs::Join(snap_.tempDir, ".zembrix-nosync.download." + util::RandString(12));
    if (auto moved = pfs::Rename(got, tmp); !moved) {
      // The move also fails while the temporary folder is not made yet.
      if (auto made = pfs::MkdirAll(snap_.tempDir, 0700); !made) {
        dropReaderDir();
        return fail(made.error());
      }
      auto src = pfs::Open(got, pfs::kRead);
      if (!src) {
        dropReaderDir();
        return fail(src.error());
      }
      auto copied = fs_.TempFileWithData([&](std::span<char> buf) { return src->Read(buf); });
      dropReaderDir();
      return inOwnFolder(std::move(copied));
    }
    dropReaderDir();
    return TempPlaintext{tmp, tmp};
  }

  void identify(const std::string& path, const ID& id) {
    if (auto info = pfs::Stat(path)) (void)store_.UpsertNodeFSIdentifier(pfs::FileIdentity(*info), id);
  }

  // Removes what the store knows below a node, leaves first; local work stays.
  void removeLocal(const ID& id, const std::string& path, pb::FSType type) {
    if (type == pb::DIR) {
      if (auto children = store_.GetNodeChildren(id)) {
        for (const auto& [childID, childName] : *children) {
          auto child = store_.GetNode(childID);
          if (!child || !*child) continue;
          removeLocal(childID, pfs::Join(path, childName), (*child)->FStype);
        }
      }
    }
    std::string hash;
    if (type == pb::FILE) {
      auto f = store_.GetFile(id);
      hash = f ? f->Hash : collection::EmptyHash();
    }
    if (auto st = fs_.DeletePathname(path, hash, trace_); !st)
      log_.WithError(st.error()).WithField("path", path).Warn("could not remove a deleted entry");
  }

  Status applyDeleted(const Record& r) {
    folderKept_.clear();
    auto existing = store_.GetNode(r.id);
    if (!existing) return fail(existing.error());
    if (!*existing || r.id == coll_.RootNodeID()) return {};
    auto path = store_.GetNodePath(r.id);
    if (path && Inside(*path, snap_.collRoot)) {
      if (r.type == pb::LINK && snap_.settings.stopASyncerFunc) {
        if (auto stopped = snap_.settings.stopASyncerFunc(ToID(r.link->linked_collection_id()), *path, trace_); !stopped)
          log_.WithError(stopped.error()).Warn("could not stop the syncer of a deleted link");
      }
      removeLocal(r.id, *path, (*existing)->FStype);
      if (tracker_) tracker_->Delete(*path, trace_);
    }
    return store_.DeleteRecursively(r.id);
  }

  csclient::CSClientI& client_;
  const collection::CollectionI& coll_;
  const collection::IndexedSnapshot& page_;
  FSSnapshot& snap_;
  appdata::SyncStoreI& store_;
  const SyncSnapshotOptions& opts_;
  fsutil::FSUtil fs_;
  ID collID_;
  std::string trace_;
  logging::Entry log_;
  syncstatetracker::IEntryStateTracker* tracker_ = nullptr;
  ShouldSyncedToLocalDeviceFSFunc shouldSync_;
  std::shared_ptr<collection::PermissionKeys> keys_;
  std::vector<Record> live_, gone_;
  std::vector<appdata::FileRecord> unsaved_;
  std::vector<std::string> unsavedPaths_;  // where each is marked synced; empty: nothing placed
  std::unordered_map<ID, std::string> names_, dirKeys_;
  std::unordered_set<ID> listed_, rewrapped_;
  std::unordered_map<ID, bool> keptGuess_, folderKept_;
  const collection::CollectionV2* v2_ = nullptr;
  bool notSafe_ = false;
  bool needRewrap_ = false;
  // The files fetched ahead, and the next entry to look at for that.
  FetchAhead<std::unique_ptr<csclient::DataBlockReader>> fetches_{kFetchAheadWorkers};
  std::size_t nextAhead_ = 0;
};

}  // namespace

FetchedBlocks::FetchedBlocks(ID i, collection::Version v, std::string p, std::string h)
    : id(i), version(v), plaintext(std::move(p)), hash(std::move(h)) {}

FetchedBlocks::FetchedBlocks(FetchedBlocks&& other) noexcept
    : id(other.id), version(other.version), plaintext(std::exchange(other.plaintext, {})), hash(std::move(other.hash)) {}

FetchedBlocks& FetchedBlocks::operator=(FetchedBlocks&& other) noexcept {
  if (this == &other) return *this;
  if (!plaintext.empty()) (void)pfs::RemoveTree(plaintext);
  id = other.id;
  version = other.version;
  plaintext = std::exchange(other.plaintext, {});
  hash = std::move(other.hash);
  return *this;
}

FetchedBlocks::~FetchedBlocks() {
  if (!plaintext.empty()) (void)pfs::RemoveTree(plaintext);
}

Result<BlockDownloader> BlocksWithoutRewrap(const FSSnapshot& snap, csclient::CSClientI& client,
                                            const collection::CollectionI& coll, const pb::FSMessage_File& file) {
  const BlockDownloader* given = snap.settings.blockStore.get();
  const auto* v2 = coll.ProtocolVersion() == 2 ? collection::ToV2(coll) : nullptr;
  if (given && !v2) return *given;
  auto keys = coll.GetKeys();
  if (!keys) return fail(Error(csclient::ErrReaderKeyNil));
  BlockDownloader own{snap.readerKeys.empty() ? keys->ReaderKeys : snap.readerKeys, coll.GetID(),
                      ownClient(snap, client)};
  if (v2) {
    auto found = csclient::resolveReadKeys(*v2, snap.userID, ToID(file.maintainer_id()), ToID(file.read_key_node_id()),
                                           csclient::rewrapFileProbeWrappedKey(file), snap.settings.trace);
    if (!found || !found->rewrapReason.empty()) return fail("the file's keys want a rewrap");
    own.readerKeys = std::move(found->resolution.readerKeys);
  }
  return own;
}

std::unique_ptr<csclient::DataBlockReader> BlockDownloader::Download(const Context& ctx,
                                                                     const pb::FSMessage_File& file,
                                                                     std::string trace,
                                                                     std::string_view tempParent) const {
  std::vector<pb::FSMessage_Block> blocks(file.data().begin(), file.data().end());
  return client->DownloadBlocks(ctx, collID.view(), file.id(), blocks, readerKeys, std::move(trace), nullptr,
                                pb::FSRequest_DownloadBlocks::SYNC, tempParent);
}

FSSnapshot::FSSnapshot(Context c, std::string uid, std::string root, std::string tmp,
                       collection::PermissionRoleKey keys, FSSnapshotSettings s)
    : ctx(std::move(c)),
      userRoot(std::move(root)),
      userID(std::move(uid)),
      collRoot(s.collRoot),
      tempDir(std::move(tmp)),
      readerKeys(std::move(keys)),
      settings(std::move(s)) {}

std::unique_ptr<FSSnapshot> NewFSSnapshot(Context ctx, std::string userID, std::string userRoot, std::string tempDir,
                                          collection::PermissionRoleKey readerKeys, FSSnapshotSettings settings) {
  return std::make_unique<FSSnapshot>(std::move(ctx), std::move(userID), std::move(userRoot), std::move(tempDir),
                                      std::move(readerKeys), std::move(settings));
}

Status SyncSnapshot(csclient::CSClientI& client, const collection::CollectionI& coll,
                    const collection::IndexedSnapshot& page, FSSnapshot& snapshot, appdata::SyncStoreI& store,
                    const SyncSnapshotOptions& options) {
  // What the applier's threads freed is given back with the page itself, when its holder drops it.
  auto applied = Applier(client, coll, page, snapshot, store, options).Run();
  store.ReleaseMemory();
  return applied;
}

std::string SafeName(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool bad = static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
    out.push_back(bad ? '_' : c);
  }
  // Windows strips trailing dots and blanks, which would make the name another one.
  for (std::size_t n = out.size(); n > 0 && (out[n - 1] == '.' || out[n - 1] == ' '); --n) out[n - 1] = '_';
  if (out.empty()) out.push_back('_');
  if (!collection::CheckLocalName(out)) out.insert(out.begin(), '_');
  return out;
}

Status ApplyDirPages(const Context& ctx, csclient::CSClientI& client, const collection::CollectionI& coll,
                     const ID& dirID, FSSnapshot& snapshot, appdata::SyncStoreI& store,
                     const SyncSnapshotOptions& options) {
  auto keys = coll.GetKeys();
  if (!keys) return fail(Error(csclient::ErrReaderKeyNil));
  collection::SnapshotSeqCursor cursor;
  while (true) {
    if (ctx.done()) return fail("applying the folder's snapshot was cancelled");
    auto page = client.SnapshotPageDefaultLimit(coll.GetID(), dirID, cursor, *keys, false, false, false);
    if (!page) return fail(page.error());
    auto indexed = collection::Index(page->get(), snapshot.userID);
    if (auto applied = SyncSnapshot(client, coll, indexed, snapshot, store, options); !applied) return applied;
    if (!*page || !(*page)->has_more()) return {};
    if (indexed.CursorSeq == cursor.Seq && indexed.CursorSubseq == cursor.Subseq) return {};
    // Any other cursor must lie ahead: one that went back could come round for ever.
    auto next = csclient::NextSnapshotCursor(cursor, **page);
    if (!next) return fail(next.error());
    cursor = *next;
  }
}

void FillEntryStateTracker(const collection::CollectionI& coll, appdata::SyncStoreI& store,
                           syncstatetracker::IEntryStateTracker& tracker, std::string_view trace,
                           const Cancellable* trackerFill, const std::optional<ID>& startDirID,
                           const IsStatusNodeFunc& isStatusNode, const IsNextStatusNodeFunc& isNextStatusNode,
                           std::string_view userID) {
  const ID collID = coll.GetID();
  const ID start = startDirID && !startDirID->IsZero() ? *startDirID : coll.RootNodeID();
  std::vector<std::pair<ID, std::string>> todo;
  if (auto path = store.GetNodePath(start)) todo.emplace_back(start, *path);
  std::unordered_set<ID> seen;
  while (!todo.empty()) {
    auto [id, path] = std::move(todo.back());
    todo.pop_back();
    if (!seen.insert(id).second) continue;
    auto node = store.GetNode(id);
    if (!node || !*node) continue;
    auto state = GetSyncState(isStatusNode, isNextStatusNode, store, userID, trace, id, collID);
    if (state.Type == SyncType::OFF) continue;
    if (!pfs::Stat(path)) continue;
    const bool isLink = (*node)->FStype == pb::LINK;
    tracker.AddSynced(path, collID, id, isLink, trace);
    if ((*node)->FStype != pb::DIR) continue;
    if (auto children = store.GetNodeChildren(id))
      for (const auto& [child, name] : *children) todo.emplace_back(child, pfs::Join(path, name));
  }
  if (trackerFill) trackerFill->cancel();
}

Status SyncON(const Context& ctx, std::string_view userID, std::string_view userRoot, std::string_view syncerRoot,
              std::string_view tempDir, bool resync, csclient::CSClientI& client,
              syncstatetracker::IEntryStateTracker* entryStateTracker, const ID& dirID, const ID& /*collID: coll's*/,
              std::string_view nodePath, const collection::CollectionI& coll, appdata::SyncStoreI& store,
              const ShouldSyncedToLocalDeviceFSFunc& shouldSyncedToLocalDeviceFS, appdata::SyncTreeStore* syncStore,
              const UpdateSyncMapFunc& updateSyncMap, const IsStatusNodeFunc& isStatusNode,
              const IsNextStatusNodeFunc& isNextStatusNode, std::string_view trace) {
  if (auto made = pfs::MkdirAll(nodePath, 0700); !made) return made;
  auto keys = coll.GetKeys();
  if (!keys) return fail(Error(csclient::ErrReaderKeyNil));
  FSSnapshotSettings settings;
  settings.collRoot = std::string(syncerRoot);
  settings.store = &store;
  settings.tracker = entryStateTracker;
  settings.trace = std::string(trace);
  settings.resyncMode = resync;
  settings.shouldSyncedToLocalDeviceFS = shouldSyncedToLocalDeviceFS;
  settings.syncTreeStore = syncStore;
  settings.updateSyncMap = updateSyncMap;
  settings.isStatusNode = isStatusNode;
  settings.isNextStatusNode = isNextStatusNode;
  auto snap = NewFSSnapshot(ctx, std::string(userID), std::string(userRoot), std::string(tempDir), keys->ReaderKeys,
                            std::move(settings));
  SyncSnapshotOptions options;
  options.startNodeID = dirID;
  options.trace = std::string(trace);
  if (auto applied = ApplyDirPages(ctx, client, coll, dirID, *snap, store, options); !applied) return applied;
  if (entryStateTracker)
    FillEntryStateTracker(coll, store, *entryStateTracker, trace, nullptr, dirID, isStatusNode, isNextStatusNode,
                          userID);
  return {};
}

}  // namespace zx::download
