/*
 * Turns one collection's snapshot into lists of folders and file versions with their local paths;
 * nothing is written to disk here. prepareDriveSnapshot picks the roots by protocol version,
 * prepareDir walks down from each and hands files to prepareFile, and both check a name before
 * claimName reserves a path in the set shared by the user's collections. A failure below a root is
 * logged by its parent and its siblings go on. A failing root ends a version 1 collection but
 * costs a version 2 collection only that one node.
 */
#include "drive/filesync_daemon/ediscovery/drive_preparer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/hex.hpp"
#include "common/utf8.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "platform/fs/paths.hpp"
#include "proto/collections.pb.h"

namespace zx::ediscovery {

namespace pfs = platform::fs;
namespace pb = ::collection;
using collection::ID;

namespace {

// Decrypted names never reach the logs: a record names the node by id and the name by its
// length.
logging::Entry nodeRecord(std::string_view userID, const Error& err, const ID& nodeID, std::string_view name) {
  // The caller adds the level and the message, so files, folders and ACL nodes share one form of
  // record.
  return logging::UserField(userID)
      .WithField("err", err)
      .WithField("nodeID", nodeID.UUID())
      .WithField("nameBytes", static_cast<std::uint64_t>(name.size()));
}

}  // namespace

Status checkPathComponent(std::string_view name) {
  // The dots are refused only as the whole name, so "a..b" passes; a slash of either kind is
  // refused anywhere in the name.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("\\/") != std::string_view::npos) {
    return fail(ErrUnsafeName);
  }
  return {};
}

// Tries the plain name, then the id mark, then the id and version mark, and stops at the first
// whose path is new to usedPaths_. The order of calls therefore decides which item keeps its plain
// name.
std::string drivePreparer::claimName(const std::string& folder, std::string_view name, const ID& id,
                                     const collection::Version& version, std::optional<std::uint64_t> updateTime) {
  // Folders have no extension: the mark goes at the end of the name.
  const std::string_view ext = updateTime ? nameExtension(name) : std::string_view();
  const std::string_view stem = name.substr(0, name.size() - ext.size());
  // Four bytes give eight hex digits: an id that starts with four bytes of 0x24 is marked "
  // (24242424)".
  const std::string idMark = hex::encode(id.view().substr(0, 4));
  // The versions of one file share the id; the version tells them apart.
  const std::string marks[] = {"", fmt::format(" ({})", idMark),
                               fmt::format(" ({}-{})", idMark, hex::encode(version.view().substr(0, 4)))};
  std::string chosen;
  for (const auto& mark : marks) {
    chosen = fmt::format("{}{}{}", stem, mark, ext);
    // With all versions exported the written name carries the time, so that name is the one
    // claimed: "v.txt" at time 7 claims "v_7.txt". The name returned stays "v.txt", because
    // generateLocalPath adds the time later.
    const std::string local =
        updateTime && includeAllVersions ? fmt::format("{}{}_{}{}", stem, mark, *updateTime, ext) : chosen;
    // insert reports true only for a path not held yet. Lower-casing makes "Notes.txt" and
    // "notes.txt" collide here.
    if (usedPaths_.insert(utf8::ToLower(pfs::Join(folder, local))).second) break;
  }
  return chosen;
}

// Version 1 has one set of reader keys for the whole collection and ignores maintainerID; version
// 2 takes them from the ACL node of that id.
Result<collection::PermissionRoleKey> drivePreparer::readerKeysOf(std::string_view maintainerID) const {
  switch (coll.ProtocolVersion()) {
    case 1:
      return coll.GetKeys()->ReaderKeys;
    case 2: {
      const auto* v2 = collection::ToV2(coll);
      if (v2 == nullptr) return fail(collection::ErrExpectedCollectionV2);
      auto node = v2->ACLTree.find(collection::ToID(maintainerID));
      // A node without keys counts as missing, which also keeps the next line from dereferencing
      // an empty Keys.
      if (node == v2->ACLTree.end() || !node->second.Keys) return fail(collection::ErrMaintainerACLNodeMissing);
      return node->second.Keys->ReaderKeys;
    }
    default:
      return fail(collection::ErrInvalidProtocolVersion);
  }
}

Status drivePreparer::prepareDir(const std::string& pathTo, std::string_view dirname, const ID& id) {
  // Checked before claimName, so a refused name reserves no path.
  if (auto st = checkPathComponent(dirname); !st) return st;
  const auto* dir = snap.GetDir(id);
  if (dir == nullptr) return fail(errMissingFromSnapshot);
  const auto version = collection::ToVersion(dir->version());
  const std::string path = pfs::Join(pathTo, claimName(pathTo, dirname, id, version, std::nullopt));
  // Listed before its entries are walked, so a parent comes before its children in dirs.
  dirs.push_back(std::make_shared<driveDir>(path, id, version));

  // From here on the folder stays listed, with as much of its content as can be read.
  auto readerKeys = readerKeysOf(dir->maintainer_id());
  if (!readerKeys) return fail(readerKeys.error());
  // The maintainer's reader keys open the folder's own key, and that key decrypts the names of its
  // entries.
  auto dirKey = collection::UnwrapFSKWithKeyVersion(dir->wrapped_dir_key(), *readerKeys, userID);
  if (!dirKey) return fail(dirKey.error());
  for (const auto& entry : dir->entries()) {
    // Skipped before its name is decrypted, so an expunged entry cannot cause an error.
    if (entry.is_expunged()) continue;
    const ID entryID = collection::ToID(entry.id());
    auto name = collection::DecryptFilename(*dirKey, entry.name(), userID);
    if (!name) return fail(name.error());
    // An entry that is neither a file nor a folder, such as a link, is passed over without a
    // record.
    if (entry.type() == pb::FILE) {
      if (auto st = prepareFile(path, *name, entryID); !st)
        nodeRecord(userID, st.error(), entryID, *name).Warn("failed to prepare a file");
    } else if (entry.type() == pb::DIR) {
      if (auto st = prepareDir(path, *name, entryID); !st)
        nodeRecord(userID, st.error(), entryID, *name).Warn("failed to prepare a dir");
    }
  }
  return {};
}

Status drivePreparer::prepareFile(const std::string& pathTo, std::string_view filename, const ID& id) {
  if (auto st = checkPathComponent(filename); !st) return st;
  const auto* index = snap.GetFileIndex(id);
  if (index == nullptr) return fail(errMissingFromSnapshot);
  const auto& versions = index->Versions;
  // Testing for an empty list keeps size() - 1 from wrapping round to a huge index; the loop then
  // runs zero times.
  const std::size_t first = includeAllVersions || versions.empty() ? 0 : versions.size() - 1;
  for (std::size_t i = first; i < versions.size(); ++i) {
    const auto& v = versions[i];
    // An empty version beside others is a placeholder, not content; a file whose only version
    // is empty is written as an empty file.
    if (v->data_size() == 0 && versions.size() > 1) continue;
    auto readerKeys = readerKeysOf(v->maintainer_id());
    if (!readerKeys) return fail(readerKeys.error());
    auto file = std::make_shared<driveFile>();
    file->id = id;
    file->version = collection::ToVersion(v->version());
    file->updateTime = v->last_update();
    file->path = pfs::Join(pathTo, claimName(pathTo, filename, id, file->version, file->updateTime));
    file->data = v;
    // The keys go with the version, since each version can have a maintainer of its own.
    file->maintainerReaderKeys = std::move(*readerKeys);
    files.push_back(std::move(file));
  }
  return {};
}

Result<std::unique_ptr<preparedSnapshotI>> prepareDriveSnapshot(const collection::IndexedSnapshot& snap,
                                                                const collection::CollectionI& coll,
                                                                const std::string& pathTo, std::string_view userID,
                                                                bool includeAllVersions, usedLocalPaths& usedPaths) {
  // The preparer borrows snap, coll and usedPaths, and the two lists are moved out of it at the
  // end.
  drivePreparer p(snap, coll, std::string(userID), includeAllVersions, usedPaths);
  switch (coll.ProtocolVersion()) {
    case 1: {
      const auto* v1 = collection::ToV1(coll);
      if (v1 == nullptr || !v1->RootDirInfo) return fail(collection::ErrExpectedCollectionV1);
      if (auto st = p.prepareDir(pathTo, v1->RootDirInfo->Name, v1->RootDirInfo->ID); !st) {
        logging::UserField(userID)
            .WithField("err", st.error())
            .Warn("failed to prepare the collection snapshot for download");
        return fail(st.error());
      }
      break;
    }
    case 2: {
      const auto* v2 = collection::ToV2(coll);
      if (v2 == nullptr) return fail(collection::ErrExpectedCollectionV2);
      // In id order, so that names made unique come out the same on every run.
      std::vector<const collection::ACLNode*> tops;
      for (const auto& [id, node] : v2->ACLTree) {
        // Only nodes at the top start a walk: those with no parent or with the pseudo root as
        // parent.
        if (node.ParentID.IsZero() || node.ParentID == collection::PseudoRoot().ID) tops.push_back(&node);
      }
      std::sort(tops.begin(), tops.end(), [](const auto* a, const auto* b) { return a->ID.view() < b->ID.view(); });
      for (const auto* node : tops) {
        // A failure is logged and the next node tried, so the result is a success even when no
        // node could be prepared.
        if (auto st = p.prepareDir(pathTo, node->Name, node->ID); !st)
          nodeRecord(userID, st.error(), node->ID, node->Name).Warn("failed to prepare an acl node dir");
      }
      break;
    }
    default:
      return fail(collection::ErrInvalidProtocolVersion);
  }
  return std::make_unique<preparedDriveSnapshot>(pathTo, std::move(p.dirs), std::move(p.files));
}

}  // namespace zx::ediscovery
