#pragma once

// What an export writes for one prepared collection: its folders and its file (or message)
// versions, each with its local path below the user's folder of the drop folder, handed one
// at a time to the collection's download loop.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/indexed_snapshot.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"

namespace zx::csclient {
class DataBlockReader;
}

namespace zx::ediscovery {

// Where an export item's content comes from: the collection's blocks through the export client.
class blockStoreI {
 public:
  virtual ~blockStoreI() = default;
  // The decrypted content of one file version; a failed download shows at the first read.
  virtual std::unique_ptr<csclient::DataBlockReader> downloadBlockFast(
      const collection::ID& fileID, const collection::FileRecord& version,
      const collection::PermissionRoleKey& readerKeys) = 0;
  // The MIME text of one message version.
  virtual Result<std::string> downloadMessage(std::string_view pathTo, const collection::ID& id,
                                              const collection::Version& version) = 0;
};

class downloadableI {
 public:
  virtual ~downloadableI() = default;
  virtual Status Download(const Context& cancelled, blockStoreI& store, bool includeAllVersions) = 0;
  virtual collection::ID ID() const = 0;
  virtual collection::Version Version() const = 0;
  // The local path the item is written to; for log records it is never shown, only its length.
  virtual const std::string& Path() const = 0;
};

class driveDir final : public downloadableI {
 public:
  driveDir(std::string path, collection::ID id, collection::Version version)
      : path(std::move(path)), id(id), version(version) {}
  Status Download(const Context& cancelled, blockStoreI& store, bool includeAllVersions) override;
  collection::ID ID() const override { return id; }
  collection::Version Version() const override { return version; }
  const std::string& Path() const override { return path; }

  std::string path;
  collection::ID id;
  collection::Version version;
};

class driveFile final : public downloadableI {
 public:
  Status Download(const Context& cancelled, blockStoreI& store, bool includeAllVersions) override;
  collection::ID ID() const override { return id; }
  collection::Version Version() const override { return version; }
  const std::string& Path() const override { return path; }

  // The file's path as named in its folder; for a message the path without ".eml".
  std::string path;
  collection::ID id;
  collection::Version version;
  std::uint64_t updateTime = 0;  // the version's last_update; 0 when absent
  // The version's record with its blocks.
  std::shared_ptr<const collection::FileRecord> data;
  bool isMessage = false;
  // Unwrap the blocks' keys; empty for messages.
  collection::PermissionRoleKey maintainerReaderKeys;

 private:
  Status downloadDriveFile(const Context& cancelled, blockStoreI& store, bool includeAllVersions);
  Status downloadMessage(blockStoreI& store);
};

class preparedSnapshotI {
 public:
  virtual ~preparedSnapshotI() = default;
  // The folders, then the files, as handed to the download loop. For the user's default
  // collection its root folder is the folder "My Zembrix".
  virtual std::vector<std::shared_ptr<downloadableI>> GetDirs(bool isDefColl) = 0;
  virtual std::vector<std::shared_ptr<downloadableI>> GetFiles(bool isDefColl) = 0;
};

inline constexpr std::string_view kDefaultCollectionRootName = "defaultCollection";
inline constexpr std::string_view kDefaultCollectionFolder = "My Zembrix";

class preparedDriveSnapshot final : public preparedSnapshotI {
 public:
  // pathTo is the folder that holds the collection's root folders (the user's Drive folder).
  preparedDriveSnapshot(std::string pathTo, std::vector<std::shared_ptr<driveDir>> dirs,
                        std::vector<std::shared_ptr<driveFile>> files)
      : pathTo_(std::move(pathTo)), dirs(std::move(dirs)), files(std::move(files)) {}
  std::vector<std::shared_ptr<downloadableI>> GetDirs(bool isDefColl) override;
  std::vector<std::shared_ptr<downloadableI>> GetFiles(bool isDefColl) override;

 private:
  // The root folder directly under pathTo is renamed, and only there: a drop folder whose own
  // path holds the root's name stays where it is.
  void renameDefaultRoot(std::string& path) const;
  template <class Item>
  std::vector<std::shared_ptr<downloadableI>> handOver(std::vector<std::shared_ptr<Item>>& items,
                                                       bool isDefColl) const;
  std::string pathTo_;

 public:
  std::vector<std::shared_ptr<driveDir>> dirs;
  std::vector<std::shared_ptr<driveFile>> files;
};

// The local file of a version: with all versions, the name gets "_<updateTime>" before its
// extension (report.pdf: report_977.pdf, .profile: _977.profile).
std::string generateLocalPath(const driveFile& file, bool includeAllVersions);

// The extension of a file name: from its last "." to the end, or "".
std::string_view nameExtension(std::string_view name);

}  // namespace zx::ediscovery
