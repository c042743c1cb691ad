/*
 * Turns an indexed snapshot of encrypted records into a tree of nodes with readable names.
 * ParseSnapshot sets up the root from the collection, then Walk goes down depth first, since a
 * directory's key must be unwrapped before the names inside it can be decrypted. The result's maps
 * own the nodes by id, while parent and entries are plain pointers between them. An entry that
 * cannot be read is logged and left out, so one bad record does not lose the rest.
 */
#include "drive/filesync_daemon/collection/snapshot_tree.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "drive/filesync_daemon/collection/enums.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {

namespace pb = ::collection;

// Inside the class the bare name means this method, so the struct is written with its full path.
zx::collection::Entry treeNode::Entry() const {
  zx::collection::Entry e;
  e.ID = id;
  e.Name = name;
  e.Type = EnumText(pb::FSType_descriptor(), GetType());
  e.Deleted = deleted;
  e.Size = size;
  e.LastModificationDate = lastModificationDate;
  return e;
}

FSType Directory::GetType() const { return pb::DIR; }
FSType file::GetType() const { return pb::FILE; }
FSType link::GetType() const { return pb::LINK; }

// The snapshot keeps ownership, so the pointer is good only while the snapshot holds that node; an
// unknown id gives null.
const NodeI* DecryptedSnapshot::GetNode(const ID& id) const {
  if (auto it = dirs.find(id); it != dirs.end()) return it->second.get();
  if (auto it = files.find(id); it != files.end()) return it->second.get();
  if (auto it = links.find(id); it != links.end()) return it->second.get();
  return nullptr;
}

namespace {

// State shared by one descent. It holds references to the keys, the snapshot and the result, so it
// must not outlive them.
struct Walk {
  const PermissionRoleKey& readerKeys;
  const IndexedSnapshot& snapshot;
  DecryptedSnapshot& out;
  std::string_view userID;
  // Directories on the path from the root to the one being listed.
  std::unordered_set<ID> onPath;

  // Size and time come from the parent's listing; the deleted flag is set by the caller from the
  // node's own record. The stored parent pointer stays good when the map grows, because each
  // Directory is a separate heap object.
  template <class Node>
  void fill(Node& n, const pb::FSMessage_Dir_Entry& entry, std::string name, Directory& parent) {
    n.id = ToID(entry.id());
    n.name = std::move(name);
    n.parent = &parent;
    n.size = entry.file_size();
    n.lastModificationDate = TimeToRFC(entry.last_update());
  }

  Status dir(Directory& parent, const pb::FSMessage_Dir& record) {
    for (const auto& entry : record.entries()) {
      if (entry.is_expunged()) continue;
      auto name = DecryptFilename(parent.dirKey, entry.name(), userID);
      if (!name) {
        logging::UserField(userID).WithField("err", name.error()).Error("parseDirRecursively.DecryptFilename");
        continue;
      }
      const ID id = ToID(entry.id());
      switch (entry.type()) {
        case pb::DIR: {
          const auto* found = snapshot.GetDir(id);
          if (found == nullptr) {
            logging::UserField(userID).WithField("entryID", id.UUID()).Error("parseDirRecursively.Dir not in snapshot");
            continue;
          }
          // Beyond loops, this refuses a directory listed in two places. A second emplace under
          // the same id would not store the new node, and the pointer to it below would be left
          // dangling.
          if (onPath.contains(id) || out.dirs.contains(id))
            return fail(fmt::format("snapshot lists directory {} inside itself", id.UUID()));
          auto key = UnwrapFSKWithKeyVersion(found->wrapped_dir_key(), readerKeys, userID);
          // Without its key no name below can be read, so the whole subtree is left out.
          if (!key) {
            logging::UserField(userID).WithField("err", key.error()).Error("parseDirRecursively.UnwrapFSK");
            continue;
          }
          auto d = std::make_unique<Directory>();
          fill(*d, entry, std::move(*name), parent);
          // Must be set before the recursive call, which decrypts the child's entries with it.
          d->dirKey = std::move(*key);
          d->deleted = found->is_deleted();
          // Taken before the move, which leaves d empty.
          Directory& child = *d;
          out.dirs.emplace(id, std::move(d));
          parent.entries.push_back(&child);
          onPath.insert(id);
          if (auto st = dir(child, *found); !st) return st;
          onPath.erase(id);
          break;
        }
        case pb::LINK: {
          const auto* found = snapshot.GetLink(id);
          if (found == nullptr) {
            logging::UserField(userID).WithField("entryID", id.UUID()).Error(
                "parseDirRecursively.Link not found in snapshot");
            continue;
          }
          auto l = std::make_unique<link>();
          fill(*l, entry, std::move(*name), parent);
          l->linkedCollectionID = ToID(found->linked_collection_id());
          l->deleted = found->is_deleted();
          parent.entries.push_back(l.get());
          out.links[id] = std::move(l);
          break;
        }
        case pb::FILE: {
          const auto* found = snapshot.GetFile(id);
          if (found == nullptr) {
            logging::UserField(userID).WithField("entryID", id.UUID()).Error(
                "parseDirRecursively.File not found in snapshot");
            continue;
          }
          auto f = std::make_unique<file>();
          fill(*f, entry, std::move(*name), parent);
          f->deleted = found->is_deleted();
          parent.entries.push_back(f.get());
          out.files[id] = std::move(f);
          break;
        }
        // Other entry types are left out without a log line.
        default: break;
      }
    }
    return {};
  }
};

}  // namespace

Result<DecryptedSnapshot> ParseSnapshot(const CollectionV1& collection, const IndexedSnapshot& snapshot,
                                        std::string_view userID) {
  DecryptedSnapshot out;
  auto root = std::make_unique<Directory>();
  if (collection.RootDirInfo) {
    root->id = collection.RootDirInfo->ID;
    root->name = collection.RootDirInfo->Name;
    root->dirKey = collection.RootDirInfo->Key;
  }
  Directory& rootRef = *root;
  out.dirs.emplace(rootRef.id, std::move(root));
  const auto* record = snapshot.GetDir(rootRef.id);
  // Not an error to the caller: the result then holds the root alone.
  if (record == nullptr) {
    logging::UserField(userID)
        .WithField("collID", collection.ID.UUID())
        .WithField("rootDir", rootRef.id.UUID())
        .Error("cache root not in snapshot");
    return out;
  }
  static const PermissionRoleKey kNoKeys;
  Walk walk{collection.Keys ? collection.Keys->GetReaderKeys() : kNoKeys, snapshot, out, userID, {rootRef.id}};
  if (auto st = walk.dir(rootRef, *record); !st) return fail(st.error());
  return out;
}

// Lists the ancestors from the top down, without the node itself. In trash mode it stops at the
// nearest ancestor that is not deleted: for root/A/B/f with A and B deleted it gives A, B,
// otherwise root, A, B.
std::vector<PathNode> PathToNode(const NodeI& node, bool trashMode) {
  std::vector<PathNode> path;
  for (const Directory* d = node.getParent(); d != nullptr; d = d->getParent()) {
    if (trashMode && !d->IsDeleted()) break;
    PathNode p;
    p.Name = d->GetName();
    p.ID = d->GetID();
    path.insert(path.begin(), std::move(p));
  }
  return path;
}

}  // namespace zx::collection
