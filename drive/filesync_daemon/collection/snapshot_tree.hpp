#pragma once

// The decrypted tree of a protocol-1 collection's snapshot: directories, files and links with
// plain names, rooted at the collection's root, and lookups of every node by id.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/entry.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/indexed_snapshot.hpp"

namespace zx::collection {

class Directory;

class NodeI {
 public:
  virtual ~NodeI() = default;
  virtual zx::collection::Entry Entry() const = 0;
  virtual const zx::collection::ID& GetID() const = 0;
  virtual const std::string& GetLastUpdate() const = 0;
  virtual const std::string& GetName() const = 0;
  virtual std::uint64_t GetSize() const = 0;
  virtual FSType GetType() const = 0;
  virtual bool IsDeleted() const = 0;
  virtual const Directory* getParent() const = 0;
};

// What the three node kinds share.
class treeNode : public NodeI {
 public:
  zx::collection::ID id;
  std::string name;
  const Directory* parent = nullptr;
  bool deleted = false;
  std::uint64_t size = 0;
  std::string lastModificationDate;

  zx::collection::Entry Entry() const override;
  const zx::collection::ID& GetID() const override { return id; }
  const std::string& GetLastUpdate() const override { return lastModificationDate; }
  const std::string& GetName() const override { return name; }
  std::uint64_t GetSize() const override { return size; }
  bool IsDeleted() const override { return deleted; }
  const Directory* getParent() const override { return parent; }
};

class Directory final : public treeNode {
 public:
  std::string dirKey;  // encoded; decrypts the names of the children
  std::vector<const NodeI*> entries;

  FSType GetType() const override;
  const std::vector<const NodeI*>& Entries() const { return entries; }
};

class file final : public treeNode {
 public:
  FSType GetType() const override;
};

class link final : public treeNode {
 public:
  zx::collection::ID linkedCollectionID;

  FSType GetType() const override;
  const zx::collection::ID& GetLinkedCollectionID() const { return linkedCollectionID; }
};

class DecryptedSnapshot {
 public:
  std::unordered_map<zx::collection::ID, std::unique_ptr<Directory>> dirs;
  std::unordered_map<zx::collection::ID, std::unique_ptr<file>> files;
  std::unordered_map<zx::collection::ID, std::unique_ptr<link>> links;

  // Directories first, then files, then links; nullptr when the id is unknown.
  const NodeI* GetNode(const zx::collection::ID& id) const;
};

// Entries that cannot be placed are logged and left out with everything below them. A
// snapshot that lists a directory inside itself or one of its descendants fails.
Result<DecryptedSnapshot> ParseSnapshot(const CollectionV1& collection, const IndexedSnapshot& snapshot,
                                        std::string_view userID);

// The directories above the node, outermost first; in trash mode only the unbroken run of
// deleted directories directly above it.
std::vector<PathNode> PathToNode(const NodeI& node, bool trashMode);

}  // namespace zx::collection
