#pragma once

// Preparation of one drive collection of an exported user: its snapshot walked from the root
// (version 1) or from each top ACL node (version 2), every name decrypted, and the folders and
// file versions to write listed with their local paths below the user's Drive folder.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/ediscovery/prepared_snapshot.hpp"

namespace zx::ediscovery {

inline constexpr ErrorKind errMissingFromSnapshot{"missing from collection snapshot"};
inline constexpr ErrorKind ErrUnsafeName{"name cannot be one path element"};

// The local paths one exported user's Drive folder already holds, case folded as Windows
// compares them: shared by all of the user's collections, so that two collections whose roots
// bear one name, or anything else that would land on one path, keep files of their own.
using usedLocalPaths = std::unordered_set<std::string>;

// Why a name from the server cannot name one folder or file: empty, ".", "..", or holding a
// separator. Such a name would write outside its folder.
Status checkPathComponent(std::string_view name);

class drivePreparer {
 public:
  drivePreparer(const collection::IndexedSnapshot& snap, const collection::CollectionI& coll, std::string userID,
                bool includeAllVersions, usedLocalPaths& usedPaths)
      : snap(snap), coll(coll), userID(std::move(userID)), includeAllVersions(includeAllVersions),
        usedPaths_(usedPaths) {}

  Status prepareDir(const std::string& pathTo, std::string_view dirname, const collection::ID& id);
  Status prepareFile(const std::string& pathTo, std::string_view filename, const collection::ID& id);

  const collection::IndexedSnapshot& snap;
  const collection::CollectionI& coll;
  std::vector<std::shared_ptr<driveDir>> dirs;
  std::vector<std::shared_ptr<driveFile>> files;
  const std::string userID;
  const bool includeAllVersions;

 private:
  Result<collection::PermissionRoleKey> readerKeysOf(std::string_view maintainerID) const;
  // The name in the folder that no earlier item of the user's export writes to: a second item
  // on one local path gets " (" and the first 8 hex digits of its id before its extension.
  // Decided here, in snapshot order, so that a repeated run writes the same names.
  std::string claimName(const std::string& folder, std::string_view name, const collection::ID& id,
                        const collection::Version& version, std::optional<std::uint64_t> updateTime);

  usedLocalPaths& usedPaths_;
};

// The collection's folders and files below pathTo, the user's Drive folder, on paths that none
// of usedPaths holds (which it then holds too).
Result<std::unique_ptr<preparedSnapshotI>> prepareDriveSnapshot(const collection::IndexedSnapshot& snap,
                                                                const collection::CollectionI& coll,
                                                                const std::string& pathTo, std::string_view userID,
                                                                bool includeAllVersions, usedLocalPaths& usedPaths);

}  // namespace zx::ediscovery
