// The writes of a node-store transaction: nodes with the hierarchy kept in step, the file,
// directory and link records, deletes, the stash, moves, renames, the root and the cursor.

#include <fmt/format.h>

#include <unordered_set>

#include "drive/filesync_daemon/appdata/sync_store_v2.hpp"
#include "platform/dataprotect/dataprotect.hpp"

namespace zx::appdata {
// --- the hierarchy ----------------------------------------------------------------------------

Status SyncTxV2::addToHierarchy(const ID& parentID, const ID& childID) {
  auto set = childSet(parentID);
  if (!set) return fail(set.error());
  const bool added = (*set)->encoded ? (*set)->encoded->Insert(childID) : (*set)->ids.insert(childID).second;
  // A member already stored costs no rewrite: the set of a large folder is many pages.
  if (!added && (*set)->stored) return {};
  (*set)->stored = true;
  (*set)->dirty = true;
  return {};
}

Status SyncTxV2::removeFromHierarchy(const ID& parentID, const ID& childID) {
  auto set = childSet(parentID);
  if (!set) return fail(set.error());
  changed({ChildNames::Change::Kind::left, parentID, childID, {}});
  if (!(*set)->stored) return {};
  // A set emptied by removals stays stored, empty.
  if ((*set)->encoded) (void)(*set)->encoded->Erase(childID);
  else (*set)->ids.erase(childID);
  (*set)->dirty = true;
  return {};
}

Status SyncTxV2::deleteOwnChildSet(const ID& nodeID) {
  auto set = childSet(nodeID);
  if (!set) return fail(set.error());
  changed({ChildNames::Change::Kind::emptied, nodeID, {}, {}});
  (*set)->ids.clear();
  (*set)->encoded.reset();
  (*set)->stored = false;
  (*set)->dirty = true;
  return {};
}

Status SyncTxV2::flushChildSets() {
  bool any = false;
  for (const auto& [id, set] : childSets_) any = any || set.dirty;
  if (!any) return {};
  auto hierarchy = bucket(NodeBucket::hierarchy);
  if (!hierarchy) return fail(hierarchy.error());
  for (auto& [id, set] : childSets_) {
    if (!set.dirty) continue;
    auto written = !set.stored ? (*hierarchy)->Delete(id.UUID())
                   : set.encoded ? (*hierarchy)->Put(id.UUID(), set.encoded->bytes())
                                 : (*hierarchy)->Put(id.UUID(), codec::EncodeIDSet(set.ids));
    if (!written) return written;
    set.dirty = false;
  }
  return {};
}

std::vector<ChildSets::Stored> SyncTxV2::keptChildSets() {
  std::vector<ChildSets::Stored> kept;
  for (auto& [id, set] : childSets_) {
    // Small sets, and those decoded for their members, are read from the file again.
    if (set.encoded && set.stored) kept.emplace_back(id, std::move(set.encoded));
    else kept.emplace_back(id, std::nullopt);
  }
  return kept;
}

// --- nodes ------------------------------------------------------------------------------------

Status SyncTxV2::putNode(const StoreNode& node) {
  auto nodes = bucket(NodeBucket::node);
  if (!nodes) return fail(nodes.error());
  changed({ChildNames::Change::Kind::named, node.ParentID, node.ID, node.Name});
  return (*nodes)->Put(IDKey(node.ID), codec::EncodeNode(node));
}

void SyncTxV2::changed(ChildNames::Change change) {
  if (names_ == nullptr) return;
  changedParents_.insert(change.parent);
  changes_.push_back(std::move(change));
}

Status SyncTxV2::putRootEntry(const ID& rootID, std::string_view path) {
  auto roots = bucket(NodeBucket::root);
  if (!roots) return fail(roots.error());
  return (*roots)->Put("root", fmt::format("{}*{}", rootID.UUID(), path));
}

Status SyncTxV2::UpsertNode(StoreNode& node, const ID& parentID) {
  // A stored record that cannot be read is written over as if the node were new.
  if (auto stored = findNode(node.ID); stored && *stored) {
    if (node.FSNodeID.empty()) node.FSNodeID = (*stored)->FSNodeID;
    // A node that stays in its folder keeps its place in the folder's set; a new name reaches
    // the folder's names through the record itself, as a rename does.
    if (!(*stored)->ParentID.IsZero() && (*stored)->ParentID != parentID) {
      if (auto s = removeFromHierarchy((*stored)->ParentID, node.ID); !s) return s;
    }
  }
  node.ParentID = parentID;
  if (auto s = putNode(node); !s) return s;
  if (parentID.IsZero()) {
    if (auto s = putRootEntry(node.ID, node.Name); !s) return s;
  }
  return addToHierarchy(parentID, node.ID);
}

Status SyncTxV2::UpsertNodeFSIdentifier(std::string_view identity, const ID& nodeID) {
  auto node = GetNode(nodeID);
  if (!node) return fail(node.error());
  node->FSNodeID = identity;
  return putNode(*node);
}

Status SyncTxV2::UpdateDir(const ID& nodeID, std::string_view dirKey, const Version& version) {
  auto dirs = bucket(NodeBucket::dir);
  if (!dirs) return fail(dirs.error());
  StoreDir dir{nodeID, version, {}};
  // Directory keys are sealed to the user at rest: a copied store file opens nothing.
  if (!dirKey.empty()) {
    auto sealed = platform::dataprotect::Protect(dirKey);
    if (!sealed) return fail(sealed.error());
    dir.Dirkey = std::move(*sealed);
  }
  return (*dirs)->Put(IDKey(nodeID), codec::EncodeDir(dir));
}

Status SyncTxV2::UpdateFile(const ID& nodeID, std::string_view hash, const Version& version, std::uint64_t,
                            std::uint64_t) {
  auto files = bucket(NodeBucket::file);
  if (!files) return fail(files.error());
  return (*files)->Put(IDKey(nodeID), codec::EncodeFile(StoreFile{nodeID, version, std::string(hash)}));
}

Status SyncTxV2::UpdateLink(const ID& nodeID, const ID& linkedCollID, const Version& version) {
  auto links = bucket(NodeBucket::link);
  if (!links) return fail(links.error());
  return (*links)->Put(IDKey(nodeID), codec::EncodeLink(StoreLink{nodeID, version, linkedCollID}));
}

// --- deletes and the stash --------------------------------------------------------------------

Status SyncTxV2::DeleteNode(const ID& nodeID) {
  auto node = findNode(nodeID);
  if (!node) return fail(node.error());
  if (*node && !(*node)->ParentID.IsZero()) {
    if (auto s = removeFromHierarchy((*node)->ParentID, nodeID); !s) return s;
  }
  for (auto b : {NodeBucket::node, NodeBucket::file, NodeBucket::dir, NodeBucket::link}) {
    auto records = bucket(b);
    if (!records) return fail(records.error());
    if (auto s = (*records)->Delete(IDKey(nodeID)); !s) return s;
  }
  return deleteOwnChildSet(nodeID);
}

Status SyncTxV2::DeleteRecursively(const ID& nodeID) {
  // Depth first with a stack of its own, so that a deep tree cannot exhaust the thread's
  // stack; each child's whole subtree goes before the next child, the node itself last.
  struct Step {
    ID id;
    bool childrenDone;
  };
  std::vector<Step> stack{{nodeID, false}};
  std::unordered_set<ID> seen;
  while (!stack.empty()) {
    Step step = stack.back();
    stack.pop_back();
    if (step.childrenDone) {
      if (auto s = DeleteNode(step.id); !s) return s;
      continue;
    }
    // A child set that leads back to a node of the walk would never end.
    if (!seen.insert(step.id).second) {
      return fail(Error(ErrHierarchyCycle, fmt::format("{} at {}", ErrHierarchyCycle.text, step.id)));
    }
    auto set = childMembers(step.id);
    if (!set) return fail(set.error());
    stack.push_back({step.id, true});
    for (const auto& child : (*set)->ids) stack.push_back({child, false});
  }
  return {};
}

Status SyncTxV2::Stash(const ID& nodeID) {
  auto stash = bucket(NodeBucket::stash);
  if (!stash) return fail(stash.error());
  auto raw = (*stash)->Get("stash");
  if (!raw) return fail(raw.error());
  if (!*raw) return fail(KeyNotFound(nodeID));
  ID stashID = collection::ToID(**raw);
  auto node = GetNode(nodeID);
  if (!node) return fail(node.error());
  node->Name = nodeID.UUID();
  return UpsertNode(*node, stashID);
}

// --- moves and renames ------------------------------------------------------------------------

Result<StoreNode> SyncTxV2::nodeOfKind(const ID& nodeID, FSType kind) {
  auto node = GetNode(nodeID);
  if (!node) return fail(node.error());
  if (kind != node->FStype) return fail("fstype mismatches");
  if (kind == kLink) return fail("not implemented");
  return node;
}

Status SyncTxV2::carryRecordToVersion(const StoreNode& node, const Version& newVersion) {
  if (node.FStype == kFile) {
    auto hash = GetFileHash(node.ID);
    if (!hash) return fail(hash.error());
    return UpdateFile(node.ID, *hash, newVersion, node.LastModificationDate, node.MsecsModTime);
  }
  if (node.FStype == kDir) {
    auto dir = GetDir(node.ID);
    if (!dir) return fail(dir.error());
    return UpdateDir(node.ID, dir->Dirkey, newVersion);
  }
  return {};
}

Status SyncTxV2::MoveNode(const ID& nodeID, FSType kind, const Version& newVersion, const ID& newParentID) {
  auto node = nodeOfKind(nodeID, kind);
  if (!node) return fail(node.error());
  if (auto s = UpsertNode(*node, newParentID); !s) return s;
  return carryRecordToVersion(*node, newVersion);
}

Status SyncTxV2::RenameNode(const ID& nodeID, FSType kind, std::string_view newName, const Version& newVersion) {
  auto node = nodeOfKind(nodeID, kind);
  if (!node) return fail(node.error());
  node->Name = newName;
  if (auto s = putNode(*node); !s) return s;
  return carryRecordToVersion(*node, newVersion);
}

Status SyncTxV2::reroot(std::string_view newRoot) {
  auto old = rootNode();
  if (!old) return fail(old.error());
  StoreNode root;
  root.ID = old->ID;
  root.Name = newRoot;
  root.FStype = kDir;
  root.MaintainerID = old->MaintainerID;
  root.FSNodeID = old->FSNodeID;
  if (auto s = putRootEntry(root.ID, newRoot); !s) return s;
  return putNode(root);
}

// --- the snapshot cursor ----------------------------------------------------------------------

Result<SnapshotSeqCursor> SyncTxV2::LastSeq() {
  auto seqs = bucket(NodeBucket::lastSeq);
  if (!seqs) return fail(seqs.error());
  auto raw = (*seqs)->Get("lastSeq");
  if (!raw) return fail(raw.error());
  if (!*raw) return SnapshotSeqCursor{};
  return codec::DecodeCursor(**raw);
}

Status SyncTxV2::UpdateSeq(const SnapshotSeqCursor& cursor) {
  auto seqs = bucket(NodeBucket::lastSeq);
  if (!seqs) return fail(seqs.error());
  return (*seqs)->Put("lastSeq", codec::EncodeCursor(cursor));
}

Status SyncTxV2::ResetSeq() { return UpdateSeq(SnapshotSeqCursor{}); }

}  // namespace zx::appdata
