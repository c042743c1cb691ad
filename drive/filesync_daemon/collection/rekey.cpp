#include "drive/filesync_daemon/collection/rekey.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "common/hex.hpp"

namespace zx::collection {

namespace pb = ::collection;

namespace {

struct Rekey {
  const ID& collID;
  const IndexedSnapshot& snap;
  const PermissionRoleKey& originalReaderKey;
  const PrivateKey& newReaderKey;
  std::shared_ptr<const PublicKeyI> newPublic;
  std::string_view userID;
  BulkUpload& result;
  std::unordered_set<ID> visited;

  // A deleted entry only leaves its delete; what lies below it is not visited.
  Status appendDelete(const ID& id, const std::string& version) {
    auto& del = result.Deletes.emplace_back();
    del.set_id(id.str());
    del.set_version(version);
    return {};
  }

  Status entries(const pb::FSMessage_Dir& dir, const std::string& parentID, const std::string& parentVersion) {
    for (const auto& entry : dir.entries()) {
      const ID id = ToID(entry.id());
      if (const auto* sub = snap.GetDir(id)) {
        if (auto st = rekeyDir(entry.name(), parentID, parentVersion, *sub); !st) return st;
      } else if (const auto* file = snap.GetFile(id)) {
        if (auto st = rekeyFile(entry.name(), parentID, parentVersion, *file); !st) return st;
      } else if (snap.GetLink(id) != nullptr) {
        return fail(ErrDirContainsLink);
      } else {
        // Skipping it would drop the entry from the new collection without a word.
        return fail(fmt::format("rekeyDir: entry {} of directory {} is not in the snapshot or has no version",
                                id.String(), ToID(dir.id()).String()));
      }
    }
    return {};
  }

  Status rekeyDir(const std::string& name, const std::string& parentID, const std::string& parentVersion,
                  const pb::FSMessage_Dir& dir) {
    const ID id = ToID(dir.id());
    const std::string version = ToVersion(dir.version()).str();
    if (dir.is_deleted()) return appendDelete(id, version);
    if (!visited.insert(id).second)
      return fail(fmt::format("rekeyDir: directory {} is listed inside itself", id.String()));
    if (!dir.has_wrapped_dir_key()) return fail("rekeyDir.currentWrappedKey=nil");
    auto key = UnwrapFSKWithKeyVersion(dir.wrapped_dir_key(), originalReaderKey, userID);
    if (!key) return fail(key.error());
    auto wrapped = WrapFSK(*key, *newPublic);
    wipeBytes(*key);
    if (!wrapped) return fail(wrapped.error());
    auto& create = result.Creates.emplace_back();
    create.set_id(id.str());
    create.set_version(version);
    create.set_type(pb::DIR);
    create.set_name(name);
    *create.mutable_wrapped_dir_key() = std::move(*wrapped);
    create.set_parent_id(parentID);
    create.set_parent_ver(parentVersion);
    return entries(dir, id.str(), version);
  }

  Status rekeyFile(const std::string& name, const std::string& parentID, const std::string& parentVersion,
                   const pb::FSMessage_File& file) {
    const ID id = ToID(file.id());
    const std::string version = ToVersion(file.version()).str();
    if (file.is_deleted()) return appendDelete(id, version);
    const std::string collHex = hex::encode(collID.view());
    std::vector<std::string> blockIDs;
    for (const auto& block : file.data()) {
      auto reference = newPublic->Wrap(fmt::format("{}/{}", collHex, block.id()));
      if (!reference) return fail(reference.error());
      if (!block.has_wrapped_key()) return fail("rekeyFile.currentWrappedKey=nil");
      auto key = UnwrapFSKWithKeyVersion(block.wrapped_key(), originalReaderKey, userID);
      if (!key) return fail(key.error());
      auto wrapped = WrapFSK(*key, *newPublic);
      wipeBytes(*key);
      if (!wrapped) return fail(wrapped.error());
      auto& b = result.Blocks.emplace_back();
      b.set_id(hex::encode(reference->wrapped));
      b.set_block_type(pb::POINTER);
      *b.mutable_wrapped_key() = std::move(*wrapped);
      if (block.has_hash()) b.set_hash(block.hash());
      b.set_block_size(block.block_size());
      blockIDs.push_back(b.id());
    }
    auto& create = result.Creates.emplace_back();
    create.set_id(id.str());
    create.set_version(version);
    create.set_type(pb::FILE);
    create.set_name(name);
    create.set_parent_id(parentID);
    create.set_parent_ver(parentVersion);
    for (auto& b : blockIDs) create.add_block_ids(std::move(b));
    create.set_last_local_fs_update(file.last_local_fs_update());
    return {};
  }
};

}  // namespace

Result<BulkUpload> RekeyDirectoryFromSnapshot(const ID& collID, const IndexedSnapshot& snap,
                                              const PermissionRoleKey& originalReaderKey,
                                              const PrivateKey& newReaderKey, const ID& dirID,
                                              const CollectionV1& newCollection, std::string_view userID) {
  const auto* from = snap.GetDir(dirID);
  if (from == nullptr) return fail("RekeySnapshotFromDir.fromDir=nil");
  if (!newCollection.RootDirInfo) return fail("RekeySnapshotFromDir: new collection has no root directory");
  auto newPublic = newReaderKey.Public();
  if (!newPublic) return fail("RekeySnapshotFromDir: new reader key has no public half");
  BulkUpload result;
  Rekey rekey{collID, snap, originalReaderKey, newReaderKey, std::move(newPublic), userID, result, {dirID}};
  if (auto st = rekey.entries(*from, newCollection.RootDirInfo->ID.str(), newCollection.RootDirInfo->Version.str());
      !st)
    return fail(st.error());
  return result;
}

}  // namespace zx::collection
