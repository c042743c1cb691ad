// Opening a collection's node store for a sync root: create, check, wipe, reroot.

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "drive/filesync_daemon/appdata/sync_store_v2.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/fsutil/fsutil.hpp"
#include "drive/filesync_daemon/fsutil/linkinfo.hpp"
#include "drive/filesync_daemon/logging/panic_guard.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "drive/filesync_daemon/osutil/userroot.hpp"
#include "drive/filesync_daemon/util/names.hpp"
#include "platform/fs/fs.hpp"

namespace zx::appdata {
namespace pfs = platform::fs;

namespace {

// OpenStore wipes the store and opens again on these two errors alone; every other error goes
// straight to its caller.
constexpr ErrorKind errDeviceIDMismatch{"deviceID mismatched"};
constexpr ErrorKind errStoreUIDMismatch{"storeUID mismatched"};
constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;

// A folder that is there already is what was asked for.
Status MakeDir(std::string_view path, bool withParents) {
  // Without withParents the parent folder has to exist already, which is why OpenWithUID makes the
  // collection folder before the stash and database folders inside it.
  auto made = withParents ? pfs::MkdirAll(path, kDirMode) : pfs::Mkdir(path, kDirMode);
  if (!made && !osutil::FileExists(made.error())) return made;
  return {};
}

// Device ids count as the same device when their first 16 bytes agree (shorter ones padded).
bool SameDevice(std::string_view a, std::string_view b) {
  // The zero fill matters: an id shorter than 16 bytes leaves the tail of its array untouched, and
  // the comparison reads all 16 bytes of both.
  std::array<char, 16> x{}, y{};
  std::memcpy(x.data(), a.data(), std::min(a.size(), x.size()));
  std::memcpy(y.data(), b.data(), std::min(b.size(), y.size()));
  return x == y;
}

// Comes in three forms: a store with a good status, an open store with one of the two mismatch
// errors, or a null store with any other error. Check the status for a mismatch before touching
// the store of a failed open.
struct Opened {
  std::unique_ptr<SyncStoreV2> store;  // also with a mismatch, for the caller to wipe
  Status status;
};

void CloseAndLog(SyncStoreV2& store, const logging::Entry& log, std::string_view message) {
  if (auto s = store.Close(); !s) log.WithError(s.error()).Error(message);
}

// The steps of a new store, in the transaction that creates it.
Status FillNewStore(SyncTxV2& tx, const ID& uid, std::string_view deviceID, const std::string& stashDir,
                    const collection::CollectionI& coll, std::string_view syncRoot) {
  kv::Tx& raw = tx.raw();
  // The buckets come first because the lookups of "stash" and "node" below fail without them.
  for (auto name : kNodeBuckets) {
    auto made = raw.CreateBucket(name);
    if (!made) return fail(made.error());
  }
  auto stash = raw.GetBucket("stash");
  if (!stash) return fail(stash.error());
  if (auto s = stash->Put("stash", uid.view()); !s) return s;
  if (auto s = stash->Put("deviceID", deviceID); !s) return s;
  StoreNode stashNode;
  // The stash node takes the uid of the sync root's tag file as its own id, and its ParentID stays
  // zero.
  stashNode.ID = uid;
  stashNode.Name = stashDir;
  // 1 is the kind that FSTypeName prints as "DIR".
  stashNode.FStype = static_cast<FSType>(1);
  auto nodes = raw.GetBucket("node");
  if (!nodes) return fail(nodes.error());
  if (auto s = nodes->Put(IDKey(uid), codec::EncodeNode(stashNode)); !s) return s;
  // Runs in the same transaction, so a failure here fails the whole creation and OpenWithUID
  // removes the new store.
  return tx.UpsertACLTree(coll, syncRoot);
}

// Opens the store once and never wipes an existing one itself. An existing database is checked
// against the device id and then the uid, and handed back open on a mismatch; a missing one is
// created and filled.
Opened OpenWithUID(std::string_view dataDir, std::string_view userID, std::string_view deviceID,
                   const collection::CollectionI& coll, std::string_view syncRoot, const ID& uid) {
  const ID collID = coll.GetID();
  auto log = logging::UserField(userID).WithField("collID", collID.UUID());
  auto collDir = CollectionDataDir(dataDir, userID, collID);
  if (!collDir) return {nullptr, fail(collDir.error())};
  std::string stashDir = pfs::Join(*collDir, kStashDir);
  if (auto s = MakeDir(*collDir, true); !s) return {nullptr, s};
  if (auto s = MakeDir(stashDir, false); !s) return {nullptr, s};

  std::string dbDir = pfs::Join(*collDir, kZembrixNosyncDBDir);
  std::string dbPath = pfs::Join(dbDir, kNodeStoreFile);
  // Asked before Store::Open, which runs for a missing file too: the answer decides below between
  // checking an old store and filling a new one.
  auto existing = osutil::Exists(dbPath);
  if (!existing) return {nullptr, fail(existing.error())};
  if (auto s = MakeDir(dbDir, false); !s) return {nullptr, s};
  auto native = pfs::Resolve(dbPath);
  if (!native) return {nullptr, fail(native.error())};
  kv::Options options;
  options.file_mode = kFileMode;
  auto db = kv::Store::Open(*native, options);
  if (!db) return {nullptr, fail(db.error())};
  auto store = std::make_unique<SyncStoreV2>(std::move(*db), dbDir, pfs::Join(syncRoot, fsutil::kTagFileName),
                                             std::string(userID), collID);
  // For an existing store that could not be read or updated: it is closed but its files stay,
  // unlike cleanupAfter, which deletes a half-made one.
  auto failed = [&](Error err) {
    (void)store->Close();
    return Opened{nullptr, fail(std::move(err))};
  };

  if (*existing) {
    auto stored = store->getDeviceID();
    if (!stored) return failed(stored.error());
    // An empty stored id is no mismatch. Such a store adopts the current device id below and still
    // has to pass the uid check.
    if (!stored->empty() && !SameDevice(*stored, deviceID)) {
      log.WithField("actualDeviceID", deviceID).WithField("storedDeviceID", *stored).Warn("deviceID mismatch, WIPING STATE.");
      return {std::move(store), fail(errDeviceIDMismatch)};
    }
    if (stored->empty()) {
      if (auto s = store->setDeviceID(deviceID); !s) return failed(s.error());
    }
    auto storeUID = store->getUID();
    if (!storeUID) return failed(storeUID.error());
    if (*storeUID == uid) return {std::move(store), {}};
    log.WithField("storeUID", storeUID->String()).WithField("tagFileUID", uid.String())
        .WithField("actualDeviceID", deviceID).Info("IDS DONT MATCH, WIPING STATE.");
    return {std::move(store), fail(errStoreUIDMismatch)};
  }

  // A new file: everything in one transaction, and nothing left behind when it fails.
  auto cleanupAfter = [&](Error err) {
    // Closing comes before deleting. Failures of either are only logged, so the caller gets the
    // error that stopped the creation.
    if (auto s = store->Close(); !s) log.WithError(s.error()).Error("failed to close store during cleanup");
    if (auto s = store->Cleanup(); !s) log.WithError(s.error()).Error("failed to cleanup store");
    return Opened{nullptr, fail(std::move(err))};
  };
  auto tx = store->begin(true);
  if (!tx) return cleanupAfter(tx.error());
  // Finish gets the address of err, and err is tested only afterwards, so the outcome that Finish
  // leaves there decides whether the store is kept.
  Status err = FillNewStore(**tx, uid, deviceID, stashDir, coll, syncRoot);
  (void)(*tx)->Finish(&err);
  // Lets go of the transaction before cleanupAfter can close the store it belongs to.
  tx->reset();
  if (!err) return cleanupAfter(err.error());
  return {std::move(store), {}};
}

Result<std::unique_ptr<SyncStoreI>> OpenStore(std::string_view dataDir, std::string_view userID,
                                              std::string_view deviceID, const collection::CollectionI& coll,
                                              std::string_view syncRoot, const logging::Entry& log) {
  // The tag file is read and decoded before any store folder is made, so a sync root without a
  // readable tag leaves the data folder as it was.
  auto tag = pfs::ReadFile(pfs::Join(syncRoot, fsutil::kTagFileName));
  if (!tag) return fail(tag.error());
  auto info = fsutil::DecodeLinkInfo(*tag);
  if (!info) return fail(info.error());

  Opened opened = OpenWithUID(dataDir, userID, deviceID, coll, syncRoot, info->Uid);
  // Retries once only. With uid A in the store and B in the tag file, the first call returns the
  // mismatch, the store is wiped, and the second call's result is final, even if it is a mismatch
  // again.
  if (!opened.status &&
      (opened.status.error().is(errDeviceIDMismatch) || opened.status.error().is(errStoreUIDMismatch))) {
    // Another device's or another sync root's state: wipe it and start afresh.
    auto closed = opened.store->Close();
    // Cleanup runs even when Close failed; the close error is then the one reported.
    auto cleaned = opened.store->Cleanup();
    if (!closed) return fail(closed.error());
    if (!cleaned) return fail(cleaned.error());
    opened = OpenWithUID(dataDir, userID, deviceID, coll, syncRoot, info->Uid);
  }
  if (!opened.status) return fail(opened.status.error());

  // Done for old and new stores alike before the caller sees one. A failure closes the store but
  // deletes nothing.
  if (auto s = opened.store->reroot(syncRoot); !s) {
    CloseAndLog(*opened.store, log, "Failed to close store after reroot error");
    return fail(s.error());
  }
  return std::unique_ptr<SyncStoreI>(std::move(opened.store));
}

}  // namespace

// Gives dataDir/userID/collection UUID: "/d" and "u1" lead to "/d/u1/" plus the UUID. It only
// builds the path; OpenWithUID creates the folder.
Result<std::string> CollectionDataDir(std::string_view dataDir, std::string_view userID, const ID& collID) {
  // The user id becomes a folder name: it must be one element that Windows can hold.
  if (auto s = osutil::CheckUserIDPathElement(userID); !s) return fail(s.error());
  if (auto [safe, reason] = util::IsFileSystemSafe(userID); !safe) return fail(reason);
  std::string dir = pfs::Join(pfs::Join(dataDir, userID), collID.UUID());
  // Checks the joined result as well as the user id, so a path that ends up outside dataDir is
  // refused before anything is created there.
  if (!util::IsDescendant(dir, dataDir)) {
    return fail(fmt::format("collection folder {} is not under the data folder {}", dir, dataDir));
  }
  return dir;
}

Result<std::unique_ptr<SyncStoreI>> NewSyncStore(std::string_view dataDir, std::string_view userID,
                                                 std::string_view deviceID, const collection::CollectionI& coll,
                                                 std::string_view syncRoot) {
  auto log = logging::UserField(userID).WithField("syncRoot", syncRoot).WithField("collID", coll.GetID().UUID());
  // Stays empty until OpenStore has returned, which tells a panic apart from an ordinary error
  // held in the Result.
  std::optional<Result<std::unique_ptr<SyncStoreI>>> opened;
  logging::SingleStackTrace(log, [&] { opened = OpenStore(dataDir, userID, deviceID, coll, syncRoot, log); });
  if (!opened) return fail("opening the node store failed: panic");
  return std::move(*opened);
}

}  // namespace zx::appdata
