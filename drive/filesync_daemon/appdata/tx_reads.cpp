// The reads of a node-store transaction: records by id, children, paths and the root.

#include <fmt/format.h>

#include <unordered_set>

#include "common/winpath.hpp"
#include "drive/filesync_daemon/appdata/sync_store_v2.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "platform/dataprotect/dataprotect.hpp"
#include "platform/fs/paths.hpp"

namespace zx::appdata {
namespace pfs = platform::fs;

// IsKeyNotFoundOf recognises this error by its full text, id included, so both have to keep using
// this one function.
Error KeyNotFound(const ID& id) { return Error(ErrKeyNotFound, fmt::format("key {} not found", id)); }

// Keeps the kind kv::kErrBucketNotFound, so callers can still test for it, and adds which bucket
// it was.
Error BucketNotFound(std::string_view name) {
  return Error(kv::kErrBucketNotFound, fmt::format("bucket {} not found", name));
}

// sets_ asks the member tx_ whether it is writable, because the parameter has been moved from by
// then; tx_ must therefore stay declared before sets_. A read-only transaction gets null there and
// reads its child sets from the bucket.
SyncTxV2::SyncTxV2(kv::Tx tx, std::string tagFile, std::string userID, ID collID, ChildNames* names,
                   std::uint64_t generation, ChildSets* sets)
    : tx_(std::move(tx)),
      tagFile_(std::move(tagFile)),
      userID_(std::move(userID)),
      collID_(collID),
      names_(names),
      namesGeneration_(generation),
      sets_(tx_.writable() ? sets : nullptr) {}

// A transaction dropped without Finish leaves nothing behind.
SyncTxV2::~SyncTxV2() = default;

// Opens a bucket on first use and keeps the handle in the slot of its enum value, so the returned
// pointer refers into this transaction and must not outlive it. kNodeBuckets has to list the names
// in the order of the enum.
Result<kv::Bucket*> SyncTxV2::bucket(NodeBucket b) {
  auto& slot = buckets_[static_cast<std::size_t>(b)];
  if (slot) return &*slot;
  std::string_view name = kNodeBuckets[static_cast<std::size_t>(b)];
  // Only the lastSeq bucket may be absent, and is then made on demand; for the others absence is
  // an error that names the bucket.
  auto got = b == NodeBucket::lastSeq ? tx_.CreateBucketIfNotExists(name) : tx_.GetBucket(name);
  if (!got) {
    if (got.error().is(kv::kErrBucketNotFound)) return fail(BucketNotFound(name));
    return fail(got.error());
  }
  slot.emplace(std::move(*got));
  return &*slot;
}

namespace {

// Takes the bucket as a Result so that a getter can pass on bucket(...) unchecked; its error comes
// out first. An absent record is a KeyNotFound error here, never an empty record.
template <class Record, class Decode>
Result<Record> ReadRecord(Result<kv::Bucket*> bucket, const ID& id, Decode decode) {
  if (!bucket) return fail(bucket.error());
  auto v = (*bucket)->Get(IDKey(id));
  if (!v) return fail(v.error());
  if (!*v) return fail(KeyNotFound(id));
  return decode(**v);
}

// Matches only the absence of this very id: the same kind of error for another id, or one with
// text wrapped around it, does not count.
bool IsKeyNotFoundOf(const Error& err, const ID& id) { return err.message() == KeyNotFound(id).message(); }

}  // namespace

Result<StoreNode> SyncTxV2::GetNode(const ID& nodeID) {
  return ReadRecord<StoreNode>(bucket(NodeBucket::node), nodeID, codec::DecodeNode);
}

// For callers to whom a missing node is an ordinary answer: absence gives an empty optional, while
// a failed read or decode stays an error.
Result<std::optional<StoreNode>> SyncTxV2::findNode(const ID& nodeID) {
  auto nodes = bucket(NodeBucket::node);
  if (!nodes) return fail(nodes.error());
  auto v = (*nodes)->Get(IDKey(nodeID));
  if (!v) return fail(v.error());
  if (!*v) return std::optional<StoreNode>();
  auto node = codec::DecodeNode(**v);
  if (!node) return fail(node.error());
  return std::optional<StoreNode>(std::move(*node));
}

Result<StoreFile> SyncTxV2::GetFile(const ID& nodeID) {
  return ReadRecord<StoreFile>(bucket(NodeBucket::file), nodeID, codec::DecodeFile);
}

Result<StoreLink> SyncTxV2::GetLink(const ID& nodeID) {
  return ReadRecord<StoreLink>(bucket(NodeBucket::link), nodeID, codec::DecodeLink);
}

// The directory key is stored protected and handed out unprotected, so the returned record differs
// from the stored bytes. A record with an empty key skips that step and is returned as read.
Result<StoreDir> SyncTxV2::GetDir(const ID& nodeID) {
  auto dir = ReadRecord<StoreDir>(bucket(NodeBucket::dir), nodeID, codec::DecodeDir);
  if (!dir || dir->Dirkey.empty()) return dir;
  auto key = platform::dataprotect::Unprotect(dir->Dirkey);
  if (!key) return fail(key.error().wrap(fmt::format("directory key of {}", nodeID)));
  dir->Dirkey = std::move(*key);
  return dir;
}

// A node without a file record counts as having the empty hash. Every other failure is passed on,
// so a damaged record is not mistaken for an empty file.
Result<std::string> SyncTxV2::GetFileHash(const ID& nodeID) {
  auto file = GetFile(nodeID);
  if (file) return std::move(file->Hash);
  if (IsKeyNotFoundOf(file.error(), nodeID)) return std::string(osutil::kEmptyHash);
  return fail(file.error());
}

// Keyed by the id inside each record, not by the bucket's key. One record that does not decode
// fails the whole call, so a caller never gets a partial map.
Result<std::unordered_map<ID, StoreNode>> SyncTxV2::GetNodes() {
  auto nodes = bucket(NodeBucket::node);
  if (!nodes) return fail(nodes.error());
  std::unordered_map<ID, StoreNode> out;
  auto walked = (*nodes)->ForEach([&](std::string_view, std::string_view value) -> Status {
    auto node = codec::DecodeNode(value);
    if (!node) return fail(node.error());
    out.insert_or_assign(node->ID, std::move(*node));
    return {};
  });
  if (!walked) return fail(walked.error());
  return out;
}

// An empty result means that the node is at the top, with the zero id as parent. A parent that is
// named but has no record is an error.
Result<std::optional<StoreNode>> SyncTxV2::GetNodeParent(const ID& nodeID) {
  auto node = GetNode(nodeID);
  if (!node) return fail(node.error());
  if (node->ParentID.IsZero()) return std::optional<StoreNode>();
  auto parent = GetNode(node->ParentID);
  if (!parent) return fail(parent.error());
  return std::optional<StoreNode>(std::move(*parent));
}

// The child set supplies the ids and each child's record its name. An id listed without a record
// fails the whole call.
Result<std::unordered_map<ID, std::string>> SyncTxV2::GetNodeChildren(const ID& nodeID) {
  auto set = childMembers(nodeID);
  if (!set) return fail(set.error());
  std::unordered_map<ID, std::string> out;
  for (const auto& child : (*set)->ids) {
    auto node = GetNode(child);
    if (!node) return fail(node.error());
    out.insert_or_assign(child, std::move(node->Name));
  }
  return out;
}

// Children that share a name collapse into one entry, the last one visited; GetNodeChildren, keyed
// by id, keeps them both.
Result<std::unordered_map<std::string, ID>> SyncTxV2::GetNodeChildrenNames(const ID& nodeID) {
  auto set = childMembers(nodeID);
  if (!set) return fail(set.error());
  std::unordered_map<std::string, ID> out;
  for (const auto& child : (*set)->ids) {
    auto node = GetNode(child);
    if (!node) return fail(node.error());
    out.insert_or_assign(std::move(node->Name), child);
  }
  return out;
}

// Climbs from the node to the top, collecting names, then joins them in reverse. The top node's
// name is a full path: "a.txt", "docs", "C:\Users\Ann\Sync" become "C:\Users\Ann\Sync\docs\a.txt".
Result<std::string> SyncTxV2::GetNodePath(const ID& nodeID) {
  auto node = GetNode(nodeID);
  if (!node) return fail(node.error());
  std::vector<std::string> names{node->Name};
  // Holds the starting node from the outset, so a chain that leads back to it is caught on its
  // first return.
  std::unordered_set<ID> seen{nodeID};
  ID parent = node->ParentID;
  while (!parent.IsZero()) {
    // A stored chain that comes back to itself has no top: it cannot make a path.
    if (!seen.insert(parent).second) {
      return fail(Error(ErrHierarchyCycle, fmt::format("{} at {}", ErrHierarchyCycle.text, parent)));
    }
    auto up = GetNode(parent);
    if (!up) return fail(up.error());
    names.push_back(std::move(up->Name));
    parent = up->ParentID;
  }
  std::string path = names.back();
  // Starts one past the last name, which already stands in `path` as the base.
  for (auto it = names.rbegin() + 1; it != names.rend(); ++it) path = pfs::Join(path, *it);
  return pfs::Clean(path);
}

// Only the id is taken from the root entry. The root's path comes from its node record, whose Name
// the path lookups compare with.
Result<StoreNode> SyncTxV2::rootNode() {
  auto roots = bucket(NodeBucket::root);
  if (!roots) return fail(roots.error());
  auto entry = (*roots)->Get("root");
  if (!entry) return fail(entry.error());
  if (!*entry) return fail(ErrMissingRootNodeID);
  // "<uuid>*<path>": split at the first "*", since a Linux path may hold one itself.
  std::string_view text = **entry;
  auto star = text.find('*');
  if (star == std::string_view::npos) {
    return fail(Error(ErrCorruptedRootEntry, fmt::format("{}: {}", ErrCorruptedRootEntry.text, text)));
  }
  auto id = collection::UUIDToID(text.substr(0, star));
  if (!id) return fail(id.error());
  return GetNode(*id);
}

namespace {

// The relative path's elements; a path that is not under the root yields elements that no
// child bears ("." or "..").
Result<std::vector<std::string>> RelativeTokens(std::string_view rootPath, std::string_view path) {
  auto rel = winpath::rel(rootPath, path);
  if (!rel) return fail(rel.error());
  std::vector<std::string> tokens;
  std::string_view rest = *rel;
  for (;;) {
    auto sep = rest.find(winpath::kSeparator);
    // Without a further separator `sep` is npos, and substr then takes all that is left:
    // "docs\a.txt" gives "docs" in the first round and "a.txt" in the second, which ends the loop.
    tokens.emplace_back(rest.substr(0, sep));
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return tokens;
}

}  // namespace

// Descends from the root one element at a time. An element that no child bears gives an empty
// result; errors are kept for reads that fail. The exact form can use the kept names through
// childNamed, while the folded form reads all children at each level.
Result<std::optional<StoreNode>> SyncTxV2::resolvePath(std::string_view path, bool exact) {
  auto root = rootNode();
  if (!root) return fail(root.error());
  // The root bears its full path as its name, so it is compared with the whole path here and not
  // element by element like the nodes below it.
  if (exact ? path == root->Name : winpath::equal_fold(path, root->Name)) return std::optional<StoreNode>(*root);
  auto tokens = RelativeTokens(root->Name, path);
  if (!tokens) return fail(tokens.error());
  ID current = root->ID;
  for (const auto& token : *tokens) {
    std::optional<ID> match;
    if (exact) {
      auto named = childNamed(current, token);
      if (!named) return fail(named.error());
      match = *named;
    } else {
      auto children = GetNodeChildren(current);
      if (!children) return fail(children.error());
      // Where siblings differ only in case, the first in the map's iteration order is taken, and
      // that order is unspecified.
      for (const auto& [id, name] : *children) {
        if (winpath::equal_fold(name, token)) {
          match = id;
          break;
        }
      }
    }
    if (!match) return std::optional<StoreNode>();
    current = *match;
  }
  if (current == root->ID) return std::optional<StoreNode>(*root);
  auto node = GetNode(current);
  if (!node) return fail(node.error());
  return std::optional<StoreNode>(std::move(*node));
}

// Answers from the names kept across transactions where it can, and otherwise reads the children
// and keeps their names for the next lookup under this parent.
Result<std::optional<ID>> SyncTxV2::childNamed(const ID& parentID, const std::string& name) {
  // For a parent in changedParents_ the kept names are neither asked nor replaced; the answer then
  // comes from this transaction's own child sets and records.
  const bool known = names_ != nullptr && !changedParents_.contains(parentID);
  if (known) {
    // There are two levels of optional: an empty outer one means that nothing is known, an empty
    // inner one that the parent is known to have no such child. The second is returned without a
    // read.
    if (auto kept = names_->Find(namesGeneration_, parentID, name)) {
      if (!*kept) return std::optional<ID>();
      // What the names say is read back: a record changed behind the store's back is read anew.
      auto node = findNode(**kept);
      // Parent and name must both still match. If not, or if the read fails, control falls through
      // to the full listing, which also replaces the kept names.
      if (node && *node && (*node)->ParentID == parentID && (*node)->Name == name) return *kept;
    }
  }
  auto children = GetNodeChildren(parentID);
  if (!children) return fail(children.error());
  if (known) names_->Keep(namesGeneration_, parentID, *children);
  for (const auto& [id, childName] : *children)
    if (childName == name) return std::optional<ID>(id);
  return std::optional<ID>();
}

Result<std::optional<StoreNode>> SyncTxV2::GetNodeFromPath(std::string_view path) { return resolvePath(path, true); }

Result<std::optional<StoreNode>> SyncTxV2::GetNodeFromPathCaseInsensitive(std::string_view path) {
  return resolvePath(path, false);
}

// Returns the chain from the root down to the node, both included: for "docs\a.txt" below the
// root, the root, docs and a.txt. Unlike resolvePath it treats a missing element as an error,
// ErrInvalidPath.
Result<std::vector<StoreNode>> SyncTxV2::GetPathNodes(std::string_view path, std::string_view userID) {
  auto root = rootNode();
  if (!root) return fail(root.error());
  std::vector<StoreNode> nodes{*root};
  if (path == root->Name) return nodes;
  // This compares text only, so with the root "C:\Users\Ann\Sync" the path "C:\Users\Ann\Sync2"
  // gets past it. Its relative form then begins with "..", which no child bears, and the loop
  // below ends in the same error.
  if (!path.starts_with(root->Name)) return fail(ErrInvalidPath);
  auto tokens = RelativeTokens(root->Name, path);
  if (!tokens) return fail(tokens.error());
  for (const auto& token : *tokens) {
    // The node found last is the parent for the next element, so `nodes` is both the result and
    // the position in the descent.
    auto match = childNamed(nodes.back().ID, token);
    if (!match) return fail(match.error());
    if (!*match) {
      std::string found;
      for (const auto& n : nodes) found += n.String();
      std::string tokenList;
      for (const auto& t : *tokens) tokenList += (tokenList.empty() ? "" : " ") + t;
      logging::UserField(userID).WithField("tokens", "[" + tokenList + "]").WithField("pathNodes", found).Error("");
      return fail(ErrInvalidPath);
    }
    auto node = GetNode(**match);
    if (!node) return fail(node.error());
    nodes.push_back(std::move(*node));
  }
  return nodes;
}

// --- child sets -------------------------------------------------------------------------------

// Smaller sets cost little to decode and encode whole.
constexpr std::size_t kEditedInPlaceMinMembers = 64;

// Looks first among the sets this transaction already holds, then in the shared sets_ if it is
// writable, then in the bucket. The members are in `encoded` or in `ids`, not in both; a caller
// that needs the ids goes through childMembers. A parent without an entry gets an empty set with
// `stored` left as it was made.
Result<SyncTxV2::ChildSet*> SyncTxV2::childSet(const ID& parentID) {
  if (auto it = childSets_.find(parentID); it != childSets_.end()) return &it->second;
  if (sets_ != nullptr) {
    if (auto kept = sets_->Take(parentID)) {
      ChildSet set;
      set.stored = true;
      set.encoded = std::move(kept);
      return &childSets_.emplace(parentID, std::move(set)).first->second;
    }
  }
  auto hierarchy = bucket(NodeBucket::hierarchy);
  if (!hierarchy) return fail(hierarchy.error());
  // This bucket is keyed by the UUID text, unlike the record buckets, which use IDKey.
  auto raw = (*hierarchy)->Get(parentID.UUID());
  if (!raw) return fail(raw.error());
  ChildSet set;
  if (*raw) {
    set.stored = true;
    // A set of 64 members stays encoded, one of 63 is decoded at once. Bytes that From does not
    // accept also go to DecodeIDSet, whose error is then the one reported.
    if (auto encoded = codec::EncodedIDSet::From(**raw); encoded && encoded->size() >= kEditedInPlaceMinMembers) {
      set.encoded = std::move(*encoded);
    } else {
      auto ids = codec::DecodeIDSet(**raw);
      if (!ids) return fail(ids.error());
      set.ids = std::move(*ids);
    }
  }
  return &childSets_.emplace(parentID, std::move(set)).first->second;
}

// Turns a set that is still encoded into ids, in place, so later calls in this transaction find it
// decoded.
Result<SyncTxV2::ChildSet*> SyncTxV2::childMembers(const ID& parentID) {
  auto set = childSet(parentID);
  if (!set || !(*set)->encoded) return set;
  // Decoding comes before the encoded form is dropped, since it reads from those bytes; if it
  // fails, the set stays as it was.
  auto ids = codec::DecodeIDSet((*set)->encoded->bytes());
  if (!ids) return fail(ids.error());
  (*set)->ids = std::move(*ids);
  (*set)->encoded.reset();
  return set;
}

}  // namespace zx::appdata
