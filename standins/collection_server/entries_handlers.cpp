#include "standins/collection_server/entries_handlers.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/hex.hpp"
#include "common/rfc3339.hpp"
#include "common/utf8.hpp"
#include "proto/collections.pb.h"
#include "standins/collection_server/blocks_handlers.hpp"
#include "standins/collection_server/collection_store.hpp"
#include "standins/collection_server/collection_view.hpp"
#include "standins/collection_server/pair_key.hpp"
#include "standins/collection_server/server.hpp"

namespace zx::collserver {

using ::collection::FSMessage;
using ::collection::FSRequest;

namespace {

struct FileLock {
  // User ids are mail addresses, which the server keeps (and names lock holders) in lower case.
  std::string user, device;
  std::uint64_t lockedAt = 0;          // seconds since the epoch
  std::uint64_t forceUnlockAfter = 0;  // seconds after lockedAt when others may take the lock

  bool holdsAt(std::uint64_t seconds) const { return seconds < lockedAt + forceUnlockAfter; }
};

struct Node {
  ::collection::FSType type = ::collection::FILE;
  std::string parent, name, version, linked;
  std::vector<std::string> blocks;
  std::map<std::string, std::vector<std::string>> history;  // version -> blocks
  std::vector<std::string> versionOrder;                    // versions as they were made
  struct Made {
    std::uint64_t at = 0;  // seconds since the epoch
    std::string by;        // the user who sent it
  };
  std::map<std::string, Made> made;  // version -> when and by whom
  std::optional<::collection::FSWrappedKey> dirKey;
  std::uint64_t ord = 0;  // creation order, the listing cursor
  std::uint64_t lastUpdate = 0;  // seconds since the epoch
  std::string lastLocalFsUpdate;
  bool deleted = false, expunged = false;
  std::uint64_t deletedAt = 0;
  std::string deletedBy;
  std::optional<FileLock> lock;
  // Protocol 2: the ACL node whose reader keys the node's keys are wrapped for, which stays the
  // node it was made under until a rewrap moves it.
  std::string readKeyNode;
  // The parent whose listing index holds the node; none before it is first filed.
  std::optional<std::string> listedUnder;
  std::uint64_t changeNumber = 0;  // the collection's change that last touched the node
};

using NodeKey = PairKey;  // (collection, id)
using Nodes = std::map<NodeKey, Node, ByPairKey>;
using Cursor = std::pair<std::uint64_t, std::uint64_t>;  // (seq, subseq)

// Nodes made through CREATE list after every entry a test driver added.
constexpr std::uint64_t kCreatedCursorBase = std::uint64_t{1} << 40;
constexpr std::int64_t kDefaultPageLimit = 500;

// One node as a listing sees it, whichever store holds it.
struct Listed {
  ::collection::FSType type = ::collection::FILE;
  std::string id, parent, name, version, linked, lastLocalFsUpdate;
  std::optional<FileLock> lock;  // shown only while it holds
  bool deleted = false, expunged = false;
  std::uint64_t deletedAt = 0, size = 0, lastUpdate = 0;
  // A stored file's blocks, whose sizes a page adds up after the entry store is let go: the
  // block store's lock, which uploads take, is not held under the entry store's.
  std::vector<std::string> blocks;
  std::optional<::collection::FSWrappedKey> dirKey;
  std::string readKeyNode;  // empty: its maintainer
  Cursor cursor;
  std::uint64_t changeNumber = 0;  // the collection's change that last touched the node
};

// The nearest ACL node at or above `start`, walking up through parentOf (none: the walk ends);
// the root (its id) when the walk finds none.
template <typename IsACLNode, typename ParentOf>
std::string nearestACLNode(const std::string& start, const std::string& rootID, IsACLNode isACLNode,
                           ParentOf parentOf) {
  std::set<std::string> seen;
  for (std::string at = start; !at.empty() && seen.insert(at).second;) {
    if (at == rootID || isACLNode(at)) return at;
    auto up = parentOf(at);
    if (!up) break;
    at = std::move(*up);
  }
  return rootID;
}

// A collection's nodes from both stores, with its root record. A whole tree holds every node; an
// outline (what a single request needs) loads the nodes it is asked for, and keeps them, so that
// its cost follows the request and not the collection.
struct Tree {
  std::uint64_t protocol = 1;
  std::optional<FSMessage::Dir> root;
  mutable std::map<std::string, Listed> nodes;
  std::set<std::string> aclNodes;
  std::map<std::string, FSMessage::Dir> aclRecords;
  std::set<std::string> favorites;
  std::optional<std::set<std::string>> members;  // none without a collection store or in an outline
  std::function<std::optional<Listed>(const std::string&)> load;  // an outline's

  const Listed* find(const std::string& id) const {
    if (auto it = nodes.find(id); it != nodes.end()) return &it->second;
    if (!load) return nullptr;
    auto n = load(id);
    return n ? &nodes.emplace(id, std::move(*n)).first->second : nullptr;
  }
  bool isRoot(const std::string& id) const { return root && root->id() == id; }

  // The nearest ACL node at or above a node; protocol 1 has none.
  std::string maintainer(const std::string& id) const {
    if (protocol != 2) return {};
    return nearestACLNode(
        id, root ? root->id() : std::string{}, [&](const std::string& at) { return aclNodes.contains(at); },
        [&](const std::string& at) -> std::optional<std::string> {
          const Listed* n = find(at);
          return n ? std::optional(n->parent) : std::nullopt;
        });
  }

  // Whether a user reads a node: in protocol 2 only through the ACL node that maintains it.
  bool readableBy(const std::string& id, const std::string& userID) const {
    if (protocol != 2) return true;
    auto rec = aclRecords.find(maintainer(id));
    return rec == aclRecords.end() || CollectionStore::ShowsACLNode(rec->second, userID);
  }

  // The ACL node an entry's keys are wrapped for: an ACL node's directory its own (the attach
  // wrapped its key anew), else the node it was made under, else its maintainer.
  std::string readKeyNode(const Listed& n) const {
    if (aclNodes.contains(n.id)) return n.id;
    if (!n.readKeyNode.empty()) return n.readKeyNode;
    return maintainer(n.type == ::collection::DIR ? n.id : n.parent);
  }
};

// A node as a test driver put it in the collection store's change log.
Listed listedOf(const CollectionViewItem& item, const std::string& name) {
  Listed l;
  l.cursor = {item.seq, item.subseq};
  l.changeNumber = item.seq;
  if (const auto* d = std::get_if<FSMessage::Dir>(&item.entry)) {
    l.type = ::collection::DIR;
    l.id = d->id();
    l.parent = d->parent_id();
    l.version = d->version();
    l.deleted = d->is_deleted();
    l.expunged = d->is_expunged();
    if (d->has_wrapped_dir_key()) l.dirKey = d->wrapped_dir_key();
    l.readKeyNode = d->read_key_node_id();
  } else if (const auto* f = std::get_if<FSMessage::File>(&item.entry)) {
    l.type = ::collection::FILE;
    l.id = f->id();
    l.parent = f->parent_id();
    l.version = f->version();
    l.deleted = f->is_deleted();
    l.expunged = f->is_expunged();
    l.size = f->file_size();
    l.lastLocalFsUpdate = f->last_local_fs_update();
    l.readKeyNode = f->read_key_node_id();
  } else if (const auto* k = std::get_if<FSMessage::Link>(&item.entry)) {
    l.type = ::collection::LINK;
    l.id = k->id();
    l.parent = k->parent_id();
    l.version = k->version();
    l.deleted = k->is_deleted();
    l.expunged = k->is_expunged();
    l.linked = k->linked_collection_id();
  }
  l.name = name;
  return l;
}

// Whether a listing shows the node.
bool listable(const Listed& n, bool includeDeleted) { return !n.expunged && (includeDeleted || !n.deleted); }

// What an entries page carries only when asked: FETCH_DIR_ENTRIES sends favourites, change
// numbers and file sizes on request; FETCH_DIR always sends sizes.
struct EntryFields {
  bool favorite = false, transaction = false, size = true;
};

std::uint64_t now(const Clock& clock) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count());
}

std::string timeText(std::uint64_t seconds) {
  return rfc3339::format_utc(rfc3339::TimePoint(std::chrono::seconds(seconds)));
}

// When a lock was taken, as the server writes it: UTC, a blank between date and time, no zone.
std::string lockTimeText(std::uint64_t seconds) {
  std::string text = timeText(seconds);
  text[10] = ' ';
  text.pop_back();  // the "Z"
  return text;
}

bool roleSigned(const RequestContext& ctx) {
  for (const auto& s : ctx.envelope.signatures())
    if (s.group_id().empty() && !s.has_acl_role() && s.has_collection_role()) return true;
  return false;
}

bool signedAs(const RequestContext& ctx, ::collection::FSRole role) {
  for (const auto& s : ctx.envelope.signatures())
    if (s.group_id().empty() && s.has_collection_role() && s.collection_role() == role) return true;
  return false;
}

bool aclWriterSigned(const RequestContext& ctx, const std::string& maintainer) {
  for (const auto& s : ctx.envelope.signatures())
    if (s.has_acl_role() && s.acl_role() == ::collection::Node::ACL_WRITER && s.maintainer_id() == maintainer)
      return true;
  return false;
}

}  // namespace

struct EntryStore::Impl {
  BlockStore* blocks = nullptr;
  CollectionStore* colls = nullptr;
  Clock* time = &Clock::system();
  mutable std::mutex mu;
  Nodes nodes;
  std::uint64_t clock = 0;
  std::uint64_t created = 0;
  std::map<std::string, std::uint64_t> treeRevision;  // collection -> revision
  std::map<NodeKey, std::pair<int, int>> syncStates;      // (collection, node) -> (sync, linked)
  std::set<NodeKey> favorites;
  bool emptySyncTree = false;
  std::set<std::string> failingCreateNames;
  // (collection, parent, name) -> nodes that carried the name there when last changed, so that a
  // name check costs the same in a folder of ten entries and of a hundred thousand. Entries go
  // stale as nodes are deleted, moved or renamed; nameTaken drops those it meets.
  std::map<std::tuple<std::string, std::string, std::string>, std::set<std::string>> namesAt;
  // (collection, parent) -> the nodes made here under it by creation order: those not expunged,
  // and those also not deleted, so that a listing page costs the same in a folder of ten entries
  // and of a hundred thousand. Each is kept as listings show it, as of its last commit, and never
  // changed after: a page takes its entries under mu without copying them and reads them after
  // letting go, so that changes wait for a page no longer than it takes to walk it.
  struct Children {
    std::map<std::uint64_t, std::shared_ptr<const Listed>> kept, live;
  };
  std::map<NodeKey, Children, ByPairKey> children;
  // collection -> its stored directories and links, so that a look at the tree's shape costs
  // the same beside ten files and beside a hundred thousand.
  std::map<std::string, std::set<std::string>> shapeNodes;

  // Files a stored node in the indexes as it now stands; every change of a stored node is
  // committed, and the commit files it. Caller holds mu.
  void index(const std::string& coll, const std::string& id) {
    auto it = nodes.find(PairKeyView{coll, id});
    if (it == nodes.end()) return;
    Node& n = it->second;
    unlist(coll, n);
    auto& kids = children[{coll, n.parent}];
    if (!n.expunged) {
      auto shown = std::make_shared<Listed>(listedOf(id, n));
      // A page decides whether the lock still holds, and adds the blocks' sizes when asked.
      shown->lock = n.lock;
      shown->blocks = n.blocks;
      kids.kept.emplace(n.ord, shown);
      if (!n.deleted) kids.live.emplace(n.ord, std::move(shown));
    }
    n.listedUnder = n.parent;
    namesAt[{coll, n.parent, n.name}].insert(id);
    if (n.type != ::collection::FILE) shapeNodes[coll].insert(id);
  }
  // Takes a node out of the listing index, as before it goes. Caller holds mu.
  void unlist(const std::string& coll, Node& n) {
    if (!n.listedUnder) return;
    auto was = children.find(PairKeyView{coll, *n.listedUnder});
    if (was != children.end()) {
      was->second.kept.erase(n.ord);
      was->second.live.erase(n.ord);
    }
    n.listedUnder.reset();
  }

  // A lock whose forced-unlock time has passed no longer holds anybody off; it reads as none.
  bool lockActive(const Node& n) const {
    return n.lock && n.lock->holdsAt(now(*time));
  }
  // The file is locked by another user, or by the same user on another device.
  bool lockedByOther(const Node& n, const RequestContext& ctx) const {
    return lockActive(n) && (n.lock->user != utf8::ToLower(ctx.userID) || n.lock->device != ctx.deviceID);
  }
  static void fillLock(const FileLock& l, ::collection::FSMessage_LockInfo& info) {
    info.set_locked_by_user_id(l.user);
    info.set_locked_by_device_id(l.device);
    info.set_locked_at(lockTimeText(l.lockedAt));
    info.set_can_force_unlock_at(timeText(l.lockedAt + l.forceUnlockAfter));
  }

  void treeChanged(const std::string& coll, const Node& n) {
    if (n.type != ::collection::FILE) ++treeRevision[coll];
  }

  // The node as listings show it, without a file's size (see Listed::blocks). Caller holds mu.
  Listed listedOf(const std::string& id, const Node& n) const {
    Listed l;
    l.type = n.type;
    l.id = id;
    l.parent = n.parent;
    l.name = n.name;
    l.version = n.version;
    l.linked = n.linked;
    l.lastLocalFsUpdate = n.lastLocalFsUpdate;
    if (lockActive(n)) l.lock = n.lock;
    l.deleted = n.deleted;
    l.expunged = n.expunged;
    l.deletedAt = n.deletedAt;
    l.lastUpdate = n.lastUpdate;
    l.dirKey = n.dirKey;
    l.readKeyNode = n.readKeyNode;
    l.cursor = {kCreatedCursorBase + n.ord, 0};
    l.changeNumber = n.changeNumber;
    return l;
  }

  // The whole tree, for the requests that look at every node. Caller holds mu.
  Tree tree(const std::string& coll) const {
    Tree t;
    if (colls)
      if (auto v = colls->View(coll)) {
        t.members = v->members;
        fill(t, *v);
      }
    for (auto it = nodes.lower_bound(PairKeyView{coll, {}}); it != nodes.end() && it->first.first == coll; ++it)
      t.nodes[it->first.second] = listedOf(it->first.second, it->second);
    for (const auto& [c, id] : favorites)
      if (c == coll) t.favorites.insert(id);
    return t;
  }

  // The directories and links of the tree, without members or favourites: what a look at its
  // shape needs. Caller holds mu.
  Tree shape(const std::string& coll) const {
    Tree t;
    if (colls)
      if (auto v = colls->Shape(coll)) fill(t, *v);
    if (auto ids = shapeNodes.find(coll); ids != shapeNodes.end())
      for (const auto& id : ids->second) t.nodes[id] = listedOf(id, nodes.find(PairKeyView{coll, id})->second);
    return t;
  }

  // The collection store's part of a tree.
  static void fill(Tree& t, const CollectionView& v) {
    t.protocol = v.protocol;
    t.root = v.root;
    t.aclNodes = v.aclNodes;
    t.aclRecords = v.aclRecords;
    for (const auto& item : v.items) {
      auto name = v.names.find(std::visit([](const auto& e) -> const std::string& { return e.id(); }, item.entry));
      Listed l = zx::collserver::listedOf(item, name == v.names.end() ? std::string{} : name->second);
      t.nodes[l.id] = std::move(l);
    }
  }

  // What one request needs: the nodes it looks at are loaded as it asks for them. The outline
  // lives no longer than the request, under mu. Caller holds mu.
  Tree outline(const std::string& coll) const {
    Tree t;
    if (colls) {
      if (auto v = colls->Outline(coll)) {
        t.protocol = v->protocol;
        t.root = v->root;
        t.aclNodes = v->aclNodes;
        t.aclRecords = v->aclRecords;
      }
    }
    t.load = [this, coll](const std::string& id) -> std::optional<Listed> {
      if (auto n = nodes.find(PairKeyView{coll, id}); n != nodes.end()) return listedOf(id, n->second);
      if (!colls) return std::nullopt;
      auto item = colls->Newest(coll, id);
      if (!item) return std::nullopt;
      return zx::collserver::listedOf(item->first, item->second);
    };
    for (auto f = favorites.lower_bound({coll, std::string{}}); f != favorites.end() && f->first == coll; ++f)
      t.favorites.insert(f->second);
    return t;
  }

  static EntryFields pageFields(const FSRequest::Fetch& f) {
    return {f.include_is_favorite(), f.include_transaction_fields(), f.load_file_size()};
  }

  // The directory record a FETCH_DIR answers, without entries; NOT_FOUND as a refusal. Its path
  // starts at the highest node the requester reads: the names and keys above it are sealed for
  // ACL nodes the requester holds no grant on.
  std::variant<FSMessage::Dir, FSMessage> dirRecord(const std::string& coll, const Tree& t, const FSRequest::Fetch& f,
                                                   const std::string& requester) const {
    FSMessage::Dir d;
    if (t.isRoot(f.id())) {
      d = *t.root;
    } else {
      const Listed* n = t.find(f.id());
      if (!n || n->type != ::collection::DIR || n->expunged || (n->deleted && !f.include_deleted()))
        return StatusAnswer(::collection::NOT_FOUND, "no such directory");
      d.set_id(n->id);
      d.set_version(n->version);
      d.set_parent_id(n->parent);
      d.set_is_deleted(n->deleted);
      d.set_collection_id(coll);
      if (n->lastUpdate != 0) d.set_last_update(n->lastUpdate);
      if (n->dirKey) *d.mutable_wrapped_dir_key() = *n->dirKey;
      // An ACL node below the root carries its grants, its sealed name and its key wrapped for
      // its own reader key, as the tree has them.
      if (auto rec = t.aclRecords.find(n->id); rec != t.aclRecords.end()) {
        *d.mutable_acl() = rec->second.acl();
        *d.mutable_maintainer_scoped_name() = rec->second.maintainer_scoped_name();
        if (rec->second.has_wrapped_dir_key() || !n->dirKey) *d.mutable_wrapped_dir_key() = rec->second.wrapped_dir_key();
        // A node its users reach only through its own grants names the parent its record names
        // (none, where they cannot see the parent).
        if (rec->second.has_parent_id()) d.set_parent_id(rec->second.parent_id());
      }
      if (auto r = t.readKeyNode(*n); !r.empty()) d.set_read_key_node_id(r);
    }
    if (auto m = t.maintainer(d.id()); !m.empty()) {
      d.set_maintainer_id(m);
      if (!d.has_read_key_node_id()) d.set_read_key_node_id(m);
    }
    if (!f.include_acl()) d.clear_acl();
    if (f.include_path()) {
      std::vector<FSMessage::Dir::PathNode> path;
      std::set<std::string> seen;
      std::string at = f.include_self_in_path() ? d.id() : d.parent_id();
      while (!at.empty() && seen.insert(at).second && t.readableBy(at, requester)) {
        FSMessage::Dir::PathNode p;
        p.set_id(at);
        if (t.isRoot(at)) {
          p.set_version(t.root->version());
          *p.mutable_wrapped_dir_key() = t.root->wrapped_dir_key();
          if (t.root->has_root_dir_name()) *p.mutable_root_dir_name() = t.root->root_dir_name();
          // A protocol-2 root is its own ACL node: its name opens with that node's keys.
          if (auto m = t.maintainer(at); !m.empty()) p.set_maintainer_id(m);
          path.push_back(std::move(p));
          break;
        }
        const Listed* n = t.find(at);
        if (!n) break;
        p.set_name(n->name);
        p.set_version(n->version);
        p.set_is_deleted(n->deleted);
        if (n->dirKey) *p.mutable_wrapped_dir_key() = *n->dirKey;
        // An ACL node's name is sealed for its own reader keys too, for a path that starts at it.
        if (auto rec = t.aclRecords.find(at); rec != t.aclRecords.end()) {
          if (rec->second.has_wrapped_dir_key()) *p.mutable_wrapped_dir_key() = rec->second.wrapped_dir_key();
          if (rec->second.has_maintainer_scoped_name())
            *p.mutable_maintainer_scoped_name() = rec->second.maintainer_scoped_name();
        }
        if (auto m = t.maintainer(at); !m.empty()) {
          p.set_maintainer_id(m);
          p.set_read_key_node_id(t.readKeyNode(*n));
        }
        path.push_back(std::move(p));
        at = n->parent;
      }
      for (auto it = path.rbegin(); it != path.rend(); ++it) *d.add_path() = *it;
    }
    return d;
  }

  // One page of a directory's entries after the cursor, or after `offset` entries: the entries a
  // test driver put in the collection store first, in change order, then those made here, in
  // creation order. Caller holds mu; the page is answered from what it holds after mu is let go.
  struct PageEntry {
    std::shared_ptr<const Listed> node;
    std::string maintainer;  // found under mu
    std::uint64_t size = 0;  // added up after
  };
  struct Page {
    std::vector<PageEntry> entries;
    bool hasMore = false;
    Cursor next;
    std::size_t total = 0;
    std::uint64_t now = 0;  // for whether a lock still holds
  };
  Page page(const std::string& coll, const Tree& t, const std::string& dirID, const FSRequest::Fetch& f,
            Cursor after) const {
    const bool withDeleted = f.include_deleted();
    Page p;
    p.next = after;
    p.now = now(*time);
    const std::size_t limit = static_cast<std::size_t>(f.limit() > 0 ? f.limit() : kDefaultPageLimit);
    std::size_t skip = f.offset() > 0 ? static_cast<std::size_t>(f.offset()) : 0;
    // Whether the page goes on.
    auto take = [&](Cursor at, auto&& node) {
      if (skip > 0) return --skip, true;
      if (f.offset() <= 0 && at <= after) return true;
      if (p.entries.size() == limit) return p.hasMore = true, false;
      p.entries.push_back({node(), {}, 0});
      p.next = at;
      return true;
    };
    bool more = true;
    std::set<std::string_view> added;  // a node made here under one of their ids lists as they do
    if (colls)
      for (auto& [item, name] : colls->AddedChildren(coll, dirID)) {
        Listed l = zx::collserver::listedOf(item, name);
        if (!listable(l, withDeleted)) continue;
        ++p.total;
        if (!more) continue;
        const auto& [id, n] = *t.nodes.insert_or_assign(l.id, std::move(l)).first;
        added.insert(id);
        more = take(n.cursor, [&] { return std::make_shared<const Listed>(n); });
      }
    if (auto kids = children.find(PairKeyView{coll, dirID}); kids != children.end()) {
      const auto& made = withDeleted ? kids->second.kept : kids->second.live;
      p.total += made.size();
      // Without an offset, a cursor among the nodes made here starts the page right after it.
      auto from = made.begin();
      if (skip == 0 && f.offset() <= 0 && after.first >= kCreatedCursorBase)
        from = made.upper_bound(after.first - kCreatedCursorBase);
      // The entries an offset passes over are counted, not loaded.
      for (; skip > 0 && from != made.end(); --skip) ++from;
      for (auto it = from; more && it != made.end(); ++it) {
        if (!added.empty())
          if (auto a = added.find(it->second->id); a != added.end()) {
            const Listed& n = t.nodes.find(std::string(*a))->second;
            more = take(n.cursor, [&] { return std::make_shared<const Listed>(n); });
            continue;
          }
        more = take(Cursor{kCreatedCursorBase + it->first, 0}, [&] { return it->second; });
      }
    }
    // Only protocol 2 has maintainers. A folder's files share its own, which is looked for once.
    if (t.protocol == 2)
      for (std::size_t i = 0; i < p.entries.size(); ++i) {
        auto of = [](const Listed& n) -> const std::string& { return n.type == ::collection::DIR ? n.id : n.parent; };
        const std::string& at = of(*p.entries[i].node);
        p.entries[i].maintainer = i > 0 && of(*p.entries[i - 1].node) == at ? p.entries[i - 1].maintainer : t.maintainer(at);
      }
    return p;
  }

  // Reads only the favourites the outline copied, so that it runs after mu is let go.
  static void fillEntry(const Tree& t, const Page& p, const PageEntry& entry, FSMessage::Dir::Entry& e,
                        EntryFields fields = {}) {
    const Listed& n = *entry.node;
    e.set_id(n.id);
    e.set_name(n.name);
    e.set_type(n.type);
    e.set_is_deleted(n.deleted);
    e.set_version(n.version);
    if (n.deleted) e.set_deleted_at(n.deletedAt);
    if (n.lastUpdate != 0) e.set_last_update(n.lastUpdate);
    if (n.type == ::collection::FILE && fields.size) e.set_file_size(entry.size);
    if (fields.favorite) e.set_is_favorite(t.favorites.contains(n.id));
    if (fields.transaction) e.set_transaction_id(n.changeNumber);
    if (n.type == ::collection::LINK) e.set_linked_collection_id(n.linked);
    if (!n.lastLocalFsUpdate.empty()) e.set_last_local_fs_update(n.lastLocalFsUpdate);
    if (n.lock && n.lock->holdsAt(p.now)) fillLock(*n.lock, *e.mutable_lock_info());
    if (!entry.maintainer.empty()) e.set_maintainer_id(entry.maintainer);
  }

  // The sizes of a page's files, for a page that shows them: a stored file's blocks are looked
  // up in the block store without mu, whose own lock is taken for one file at a time, so that
  // uploads go on beside a page.
  void addSizes(const std::string& coll, Page& p, EntryFields fields) const {
    if (!fields.size) return;
    for (auto& e : p.entries)
      e.size = blocks && !e.node->blocks.empty() ? blocks->TotalSize(coll, e.node->blocks) : e.node->size;
  }

  static void answerPage(FSMessage& m, const Page& p, const FSRequest::Fetch& f) {
    m.set_has_more(p.hasMore);
    m.set_next_seq(p.next.first);
    m.set_next_subseq(p.next.second);
    if (f.include_total()) m.set_total_count(static_cast<std::int64_t>(p.total));
  }

  FSMessage fetchDir(const RequestContext& ctx) {
    if (!roleSigned(ctx)) return StatusAnswer(::collection::UNAUTHORIZED, "a collection role must sign reads");
    const auto& f = ctx.request.fetch();
    const auto& coll = ctx.request.collection_id();
    FSMessage m;
    auto* d = m.mutable_dir();
    Tree t;
    Page p;
    {
      std::lock_guard lock(mu);
      t = outline(coll);
      auto rec = dirRecord(coll, t, f, ctx.userID);
      if (auto* refused = std::get_if<FSMessage>(&rec)) return *refused;
      *d = std::get<FSMessage::Dir>(std::move(rec));
      p = page(coll, t, d->id(), f, {0, 0});
    }
    addSizes(coll, p, EntryFields{});
    for (const auto& e : p.entries) fillEntry(t, p, e, *d->add_entries());
    answerPage(m, p, f);
    return m;
  }

  FSMessage fetchDirEntries(const RequestContext& ctx) {
    if (!roleSigned(ctx)) return StatusAnswer(::collection::UNAUTHORIZED, "a collection role must sign reads");
    const auto& f = ctx.request.fetch();
    const auto& coll = ctx.request.collection_id();
    const EntryFields fields = pageFields(f);
    Tree t;
    Page p;
    {
      std::lock_guard lock(mu);
      t = outline(coll);
      if (auto rec = dirRecord(coll, t, f, ctx.userID); std::holds_alternative<FSMessage>(rec))
        return std::get<FSMessage>(rec);
      p = page(coll, t, f.id(), f, {ctx.request.seq(), static_cast<std::uint64_t>(std::max<std::int64_t>(f.subseq(), 0))});
    }
    addSizes(coll, p, fields);
    FSMessage m;
    for (const auto& e : p.entries) fillEntry(t, p, e, *m.add_dir_entries(), fields);
    answerPage(m, p, f);
    return m;
  }

  FSMessage fetchLink(const RequestContext& ctx) {
    if (!roleSigned(ctx)) return StatusAnswer(::collection::UNAUTHORIZED, "a collection role must sign reads");
    const auto& f = ctx.request.fetch();
    const auto& coll = ctx.request.collection_id();
    std::lock_guard lock(mu);
    Tree t = outline(coll);
    const Listed* n = t.find(f.id());
    if (!n || n->type != ::collection::LINK || n->expunged || (n->deleted && !f.include_deleted()))
      return StatusAnswer(::collection::NOT_FOUND, "no such link");
    FSMessage m;
    auto* l = m.mutable_link();
    l->set_id(n->id);
    l->set_version(n->version);
    l->set_linked_collection_id(n->linked);
    l->set_parent_id(n->parent);
    l->set_is_deleted(n->deleted);
    if (n->lastUpdate != 0) l->set_last_update(n->lastUpdate);
    if (colls) l->set_collection_protocol_version(colls->ProtocolVersion(n->linked));
    return m;
  }

  FSMessage fileHistory(const RequestContext& ctx) {
    if (!roleSigned(ctx)) return StatusAnswer(::collection::UNAUTHORIZED, "a collection role must sign reads");
    const auto& coll = ctx.request.collection_id();
    std::lock_guard lock(mu);
    auto it = nodes.find(PairKeyView{coll, ctx.request.id()});
    if (it == nodes.end() || it->second.type != ::collection::FILE || it->second.expunged)
      return StatusAnswer(::collection::NOT_FOUND, "no such file");
    FSMessage m;
    auto* snap = m.mutable_snapshot();
    for (const auto& v : it->second.versionOrder) {
      auto* f = snap->add_files();
      *f = fileRecord(coll, ctx.request.id(), it->second, it->second.history[v], v).file();
      const auto& made = it->second.made[v];
      f->set_last_update(made.at);
      f->set_created_by(made.by);
    }
    return m;
  }

  FSMessage syncRuleTree(const RequestContext& ctx) {
    if (!roleSigned(ctx)) return StatusAnswer(::collection::UNAUTHORIZED, "a collection role must sign reads");
    const auto& coll = ctx.request.collection_id();
    std::lock_guard lock(mu);
    Tree t = shape(coll);
    if (!t.root) return StatusAnswer(::collection::COLLECTION_NOT_FOUND, "no such collection");
    FSMessage m;
    auto* tr = m.mutable_sync_rule_tree();
    using State = FSMessage::SyncTreeNode;
    CollectionStore::DeviceSyncRules rules;
    if (colls) rules = colls->NewestSyncRules(coll, ctx.deviceID);
    if (emptySyncTree) {
      tr->set_rev_id(treeRevision[coll] + rules.revision);
      return m;
    }
    auto choice = [](const std::optional<bool>& sync) { return *sync ? State::SYNC : State::DONT_SYNC; };
    auto add = [&](::collection::FSType type, const std::string& id, const std::string& parent,
                   const std::string& linked) {
      auto* node = tr->add_nodes();
      node->set_type(type);
      node->set_id(id);
      if (!parent.empty()) node->set_parent_id(parent);
      if (auto mt = t.maintainer(id); !mt.empty()) node->set_maintainer_id(mt);
      if (auto r = rules.rules.find(id); r != rules.rules.end() && r->second) node->set_sync(choice(r->second));
      if (type == ::collection::LINK && colls && !linked.empty()) {
        auto linkedRules = colls->NewestSyncRules(linked, ctx.deviceID);
        auto linkedRoot = colls->RootDir(linked);
        auto r = linkedRoot ? linkedRules.rules.find(linkedRoot->id()) : linkedRules.rules.end();
        if (r != linkedRules.rules.end() && r->second) node->set_sync_linked_collection(choice(r->second));
        else if (!linkedRules.rules.empty()) node->set_sync_linked_collection(State::PARTIAL_SYNC);
      }
      if (auto s = syncStates.find({coll, id}); s != syncStates.end()) {
        node->set_sync(static_cast<State::SyncState>(s->second.first));
        if (type == ::collection::LINK)
          node->set_sync_linked_collection(static_cast<State::SyncState>(s->second.second));
      }
    };
    add(::collection::DIR, t.root->id(), {}, {});
    std::vector<const Listed*> live;
    for (const auto& [id, n] : t.nodes)
      if (n.type != ::collection::FILE && !n.deleted && !n.expunged) live.push_back(&n);
    std::sort(live.begin(), live.end(), [](const Listed* a, const Listed* b) { return a->cursor < b->cursor; });
    for (const auto* n : live) add(n->type, n->id, n->parent, n->linked);
    tr->set_rev_id(treeRevision[coll] + rules.revision);
    return m;
  }

  // A live sibling under parent that already carries the name, other than self.
  bool nameTaken(const std::string& coll, const std::string& parent, const std::string& name, const std::string& self) {
    auto at = namesAt.find({coll, parent, name});
    if (at == namesAt.end()) return false;
    bool taken = false;
    for (auto id = at->second.begin(); id != at->second.end();) {
      auto n = nodes.find(PairKeyView{coll, *id});
      if (n == nodes.end() || n->second.deleted || n->second.parent != parent || n->second.name != name) {
        id = at->second.erase(id);
        continue;
      }
      taken |= *id != self;
      ++id;
    }
    if (at->second.empty()) namesAt.erase(at);
    return taken;
  }

  // Protocol 2: the nearest ACL node at or above a node, as the tree stands, found without
  // building the tree. Caller holds mu.
  std::string maintainerOf(const std::string& coll, const std::string& id) const {
    auto root = colls->RootDir(coll);
    return nearestACLNode(
        id, root ? root->id() : std::string{}, [&](const std::string& at) { return colls->IsACLNode(coll, at); },
        [&](const std::string& at) -> std::optional<std::string> {
          if (auto n = nodes.find(PairKeyView{coll, at}); n != nodes.end()) return n->second.parent;
          return colls->ParentOf(coll, at);
        });
  }
  // The ACL node a stored node's keys are wrapped for, as Tree::readKeyNode finds it.
  std::string readKeyNodeOf(const std::string& coll, const std::string& id, const Node& n) const {
    if (colls->IsACLNode(coll, id)) return id;
    if (!n.readKeyNode.empty()) return n.readKeyNode;
    return maintainerOf(coll, n.type == ::collection::DIR ? id : n.parent);
  }

  FSMessage fileRecord(const std::string& coll, const std::string& id, const Node& n,
                       const std::vector<std::string>& blockIDs, const std::string& version) {
    FSMessage m;
    auto* f = m.mutable_file();
    f->set_id(id);
    f->set_version(version);
    f->set_parent_id(n.parent);
    f->set_collection_id(coll);
    f->set_is_deleted(n.deleted);
    f->set_is_expunged(n.expunged);
    f->set_last_local_fs_update(n.lastLocalFsUpdate);
    if (n.lastUpdate != 0) f->set_last_update(n.lastUpdate);
    std::uint64_t size = 0;
    for (const auto& b : blockIDs) {
      auto* blk = f->add_data();
      blk->set_id(b);
      if (blocks) {
        if (auto s = blocks->Describe(coll, b)) {
          blk->set_block_size(s->blockSize);
          blk->mutable_wrapped_key()->set_key_version(s->keyVersion);
          blk->mutable_wrapped_key()->set_wrapped_key(s->wrappedKey);
          blk->set_block_type(static_cast<::collection::FSBlockType>(s->blockType));
          if (!s->hash.empty()) blk->set_hash(s->hash);
          size += s->blockSize;
        }
      }
    }
    f->set_file_size(size);
    if (lockActive(n)) fillLock(*n.lock, *f->mutable_lock_info());
    return m;
  }

  // Hands a committed change to the collection's change log, then files the node, with the
  // number the log gave the change, in the indexes. `before` is the node's state before an
  // UPDATE, whose notification says where it was and what it was called, and the lock an
  // UNLOCK_FILE released. Caller holds mu.
  void commit(const std::string& coll, const std::string& id, Node& n, ::collection::FSMessage_Notification_Event event,
              const Node* before = nullptr) {
    if (colls) logChange(coll, id, n, event, before);
    index(coll, id);
  }
  void logChange(const std::string& coll, const std::string& id, Node& n,
                 ::collection::FSMessage_Notification_Event event, const Node* before) {
    // Only protocol 2 has maintainers: a file's is its folder's, a directory's its own.
    std::string maintainer, readKeyNode;
    if (colls->ProtocolVersion(coll) == 2) {
      maintainer = maintainerOf(coll, n.type == ::collection::DIR ? id : n.parent);
      readKeyNode = readKeyNodeOf(coll, id, n);
    }
    CollectionViewItem item;
    ::collection::FSMessage_Notification_Node node;
    node.set_id(id);
    node.set_parent_id(n.parent);
    node.set_version(n.version);
    node.set_type(n.type);
    node.set_name(n.name);
    node.set_last_update(n.lastUpdate);
    if (!n.lastLocalFsUpdate.empty()) node.set_last_local_fs_update(n.lastLocalFsUpdate);
    if (before && event == ::collection::FSMessage_Notification::UPDATE) {
      node.set_old_parent_id(before->parent);
      node.set_old_name(before->name);
      node.set_old_version(before->version);
    }
    auto place = [&](auto& r) {
      r.set_id(id);
      r.set_version(n.version);
      r.set_parent_id(n.parent);
      r.set_is_deleted(n.deleted);
      r.set_is_expunged(n.expunged);
    };
    if (n.type == ::collection::FILE) {
      auto f = fileRecord(coll, id, n, n.blocks, n.version).file();
      *node.mutable_file()->mutable_data() = f.data();
      node.mutable_file()->set_file_size(f.file_size());
      if (!maintainer.empty()) {
        // The change log keeps the read-key node; snapshots add the maintainer as it stands.
        f.set_read_key_node_id(readKeyNode);
        node.mutable_file()->set_maintainer_id(maintainer);
        node.mutable_file()->set_read_key_node_id(readKeyNode);
      }
      const Node& holder = event == ::collection::FSMessage_Notification::UNLOCK_FILE && before ? *before : n;
      if (holder.lock) fillLock(*holder.lock, *node.mutable_file()->mutable_lock_info());
      item.entry = std::move(f);
    } else if (n.type == ::collection::DIR) {
      FSMessage::Dir d;
      place(d);
      d.set_collection_id(coll);
      if (n.lastUpdate != 0) d.set_last_update(n.lastUpdate);
      if (n.dirKey) {
        *d.mutable_wrapped_dir_key() = *n.dirKey;
        *node.mutable_dir()->mutable_wrapped_subdir_key() = *n.dirKey;
      } else {
        node.mutable_dir();
      }
      if (!maintainer.empty()) {
        d.set_read_key_node_id(readKeyNode);
        node.mutable_dir()->set_maintainer_id(maintainer);
        node.mutable_dir()->set_read_key_node_id(readKeyNode);
      }
      item.entry = std::move(d);
    } else {
      FSMessage::Link l;
      place(l);
      l.set_linked_collection_id(n.linked);
      node.mutable_link()->set_linked_collection_id(n.linked);
      item.entry = std::move(l);
    }
    if (auto seq = colls->Commit(coll, item, n.name, event, node)) n.changeNumber = *seq;
  }

  // A change at a place (the parent of what is made, or the node changed) needs the rights to
  // write there, when the collection store holds the collection.
  std::optional<FSMessage> writeRefused(const RequestContext& ctx, const std::string& coll, const Node& n,
                                        const std::string& id) const {
    return writeRefusedAt(ctx, coll, n.type == ::collection::DIR ? id : n.parent);
  }
  std::optional<FSMessage> writeRefusedAt(const RequestContext& ctx, const std::string& coll,
                                          const std::string& place) const {
    if (!colls) return std::nullopt;
    std::optional<std::string> maintainer;
    if (colls->ProtocolVersion(coll) == 2) maintainer = maintainerOf(coll, place);
    return colls->WriteRefusal(ctx, maintainer);
  }

  FSMessage create(const RequestContext& ctx) {
    const auto& c = ctx.request.create();
    const auto& coll = ctx.request.collection_id();
    std::lock_guard lock(mu);
    if (auto refused = createNode(coll, c, ctx)) return *refused;
    const Node& stored = nodes[{coll, c.id()}];
    if (stored.type != ::collection::FILE) return FSMessage{};
    return fileRecord(coll, c.id(), stored, stored.blocks, stored.version);
  }

  // Caller holds mu. A refusal, or none when the node was made.
  std::optional<FSMessage> createNode(const std::string& coll, const FSRequest::Create& c, const RequestContext& ctx) {
    if (c.id().size() != 16 || c.version().empty()) return StatusAnswer(::collection::MALFORMED_REQUEST, "id and version");
    if (auto refused = writeRefusedAt(ctx, coll, c.parent_id())) return *refused;
    if (nodes.contains(PairKeyView{coll, c.id()})) return StatusAnswer(::collection::CONFLICT, "node exists");
    if (failingCreateNames.contains(c.name())) return StatusAnswer(::collection::SERVER_ERROR, "create refused");
    if (auto p = nodes.find(PairKeyView{coll, c.parent_id()}); p != nodes.end() && (p->second.deleted || p->second.type != ::collection::DIR))
      return StatusAnswer(::collection::PARENT_DELETED, "parent is not a live directory");
    if (nameTaken(coll, c.parent_id(), c.name(), c.id())) return StatusAnswer(::collection::NAME_CONFLICT, "name exists");
    Node n;
    n.type = c.type();
    n.parent = c.parent_id();
    n.name = c.name();
    n.version = c.version();
    n.linked = c.linked_collection_id();
    n.lastLocalFsUpdate = c.last_local_fs_update();
    if (c.has_wrapped_dir_key()) n.dirKey = c.wrapped_dir_key();
    if (colls && colls->ProtocolVersion(coll) == 2) n.readKeyNode = maintainerOf(coll, n.parent);
    n.ord = ++created;
    n.lastUpdate = now(*time);
    for (const auto& b : c.block_ids()) n.blocks.push_back(b);
    n.history[n.version] = n.blocks;
    n.versionOrder.push_back(n.version);
    n.made[n.version] = {n.lastUpdate, utf8::ToLower(ctx.userID)};
    treeChanged(coll, n);
    auto& stored = nodes[{coll, c.id()}] = std::move(n);
    commit(coll, c.id(), stored, ::collection::FSMessage_Notification::CREATE);
    return std::nullopt;
  }

  FSMessage update(const RequestContext& ctx) {
    const auto& u = ctx.request.update();
    const auto& coll = ctx.request.collection_id();
    std::lock_guard lock(mu);
    auto it = nodes.find(PairKeyView{coll, u.id()});
    if (it == nodes.end() || it->second.expunged) return StatusAnswer(::collection::NOT_FOUND, "no such node");
    if (auto refused = writeRefused(ctx, coll, it->second, u.id())) return *refused;
    Node next = it->second;
    std::optional<::collection::SealedContent> scopedName;
    if (lockedByOther(next, ctx)) return busy(next);
    // Clients recognise a stale base version by the words "version-conflict" in the message.
    if (u.old_version() != next.version)
      return StatusAnswer(::collection::VERSION_MISMATCH, "version-conflict: old version is not current");
    for (const auto& ch : u.changes()) {
      switch (ch.op()) {
        case ::collection::FSRequest_Update::ALTER:
          next.blocks.assign(ch.data().begin(), ch.data().end());
          break;
        case ::collection::FSRequest_Update::RENAME:
          next.name = ch.new_name();
          if (ch.has_maintainer_scoped_name()) {
            // An ACL node's own name goes with it; its parent must be as the client saw it.
            if (!isACLNode(coll, u.id())) return StatusAnswer(::collection::MALFORMED_REQUEST, "not an ACL node");
            if (u.new_parent_ver() != parentVersion(coll, next.parent))
              return StatusAnswer(::collection::VERSION_MISMATCH, "version-conflict: parent version is not current");
            scopedName = ch.maintainer_scoped_name();
          }
          break;
        case ::collection::FSRequest_Update::MOVE:
          next.parent = ch.new_parent_id();
          next.name = ch.new_name();
          break;
        case ::collection::FSRequest_Update::REVERT: {
          auto h = next.history.find(ch.revert_version());
          if (h == next.history.end()) return StatusAnswer(::collection::NOT_FOUND, "no such version");
          next.blocks = h->second;
          break;
        }
        default:
          return StatusAnswer(::collection::MALFORMED_REQUEST, "change not served here");
      }
    }
    if (nameTaken(coll, next.parent, next.name, u.id())) return StatusAnswer(::collection::NAME_CONFLICT, "name exists");
    if (u.has_last_local_fs_update()) next.lastLocalFsUpdate = u.last_local_fs_update();
    newVersion(next, u.new_version(), ctx);
    treeChanged(coll, next);
    Node before = std::move(it->second);
    it->second = std::move(next);
    if (colls)
      colls->UpdateACLNode(coll, u.id(), [&](FSMessage::Dir& record) {
        record.set_version(it->second.version);
        record.set_parent_id(it->second.parent);
        if (scopedName) *record.mutable_maintainer_scoped_name() = *scopedName;
      });
    commit(coll, u.id(), it->second, ::collection::FSMessage_Notification::UPDATE, &before);
    if (it->second.type != ::collection::FILE) return FSMessage{};
    return fileRecord(coll, u.id(), it->second, it->second.blocks, it->second.version);
  }

  bool isACLNode(const std::string& coll, const std::string& id) const {
    return colls && colls->IsACLNode(coll, id);
  }
  std::string parentVersion(const std::string& coll, const std::string& parentID) const {
    if (auto p = nodes.find(PairKeyView{coll, parentID}); p != nodes.end()) return p->second.version;
    if (colls)
      if (auto root = colls->RootDir(coll); root && root->id() == parentID) return root->version();
    return {};
  }

  // A new version of a node, with what a client sees of its making.
  void newVersion(Node& n, const std::string& version, const RequestContext& ctx) {
    n.version = version;
    n.history[n.version] = n.blocks;
    n.versionOrder.push_back(n.version);
    n.lastUpdate = now(*time);
    n.made[n.version] = {n.lastUpdate, utf8::ToLower(ctx.userID)};
  }

  // One record of a BULK_UPDATE as it will be applied.
  struct BlockRewrap {
    std::string id, newID;
    ::collection::FSWrappedKey key;
  };
  struct Planned {
    std::string id;
    Node next;
    std::vector<BlockRewrap> blockRewraps;
    // An ACL change: the attach's new node record and permissions, or the grants added to a
    // node that is one already, with the new keys of the roles it rekeys (role -> version).
    std::optional<FSMessage::Dir> attach;
    std::vector<::collection::Node_Permission> permissions;
    std::vector<::collection::Node_Grant> grants;
    std::map<int, std::uint64_t> rekeyed;
  };

  // BULK_UPDATE of protocol 2. A REWRAP record wraps a directory's key, or every block key of a
  // file, for the node's maintainer, signed by that maintainer's ACL writer key. An ACL record
  // either attaches an ACL to a plain directory (its four permissions, grants and sealed name,
  // with the REWRAP of its own key; signed by the old maintainer's ACL writer key) or adds
  // grants to an ACL node, giving some of its roles new keys on the way (signed by that node's
  // newest ACL writer key; refused while anything the node maintains is still wrapped for
  // another node). Grantees are told on their subscribe-all sessions: NODE_GRANT to those the
  // grants name, NODE_UNSHARE to those a rekey left without a role they held. Every request is
  // signed by the collection's access key and applies whole or not at all.
  FSMessage bulkUpdate(const RequestContext& ctx) {
    using Update = FSRequest::Update;
    const auto& coll = ctx.request.collection_id();
    const auto& bulk = ctx.request.bulk_update();
    std::vector<std::pair<std::string, ::collection::FSMessage_Notification>> grantNotices, unshareNotices;
    {
      std::lock_guard lock(mu);
      if (colls && colls->ProtocolVersion(coll) == 1) return promotionBulkUpdate(ctx);
      if (!colls || colls->ProtocolVersion(coll) != 2)
        return StatusAnswer(::collection::MALFORMED_REQUEST, "rewraps are for protocol-2 collections");
      if (bulk.new_entries_size() > 0 || bulk.deleted_entries_size() > 0 || bulk.restored_entries_size() > 0 ||
          bulk.new_blocks_size() > 0)
        return StatusAnswer(::collection::MALFORMED_REQUEST, "only updates are served here");
      if (!signedAs(ctx, ::collection::ACCESS))
        return StatusAnswer(::collection::UNAUTHORIZED, "the collection's access key must sign");
      Tree t = tree(coll);
      if (t.members && !t.members->contains(utf8::ToLower(ctx.userID)))
        return StatusAnswer(::collection::UNAUTHORIZED, "no access");

      std::vector<Planned> plan;
      std::set<std::string> seen;
      for (const auto& u : bulk.updated_entries()) {
        if (!seen.insert(u.id()).second) return StatusAnswer(::collection::MALFORMED_REQUEST, "a node listed twice");
        if (!u.changes().empty() && u.changes(0).op() == Update::ACL) {
          auto planned = planACL(ctx, coll, t, u);
          if (auto* refused = std::get_if<FSMessage>(&planned)) return *refused;
          plan.push_back(std::move(std::get<Planned>(planned)));
          continue;
        }
        auto it = nodes.find(PairKeyView{coll, u.id()});
        if (it == nodes.end() || it->second.deleted || it->second.expunged)
          return StatusAnswer(::collection::NOT_FOUND, "no such node");
        const Node& n = it->second;
        if (u.old_version() != n.version)
          return StatusAnswer(::collection::VERSION_MISMATCH, "version-conflict: old version is not current");
        if (u.new_version().empty() || u.changes_size() != 1 || u.changes(0).op() != Update::REWRAP)
          return StatusAnswer(::collection::MALFORMED_REQUEST, "one REWRAP change and a new version per record");
        const auto& change = u.changes(0);
        const std::string maintainer = t.maintainer(n.type == ::collection::DIR ? u.id() : n.parent);
        if (!aclWriterSigned(ctx, maintainer))
          return StatusAnswer(::collection::UNAUTHORIZED, "the maintainer's ACL writer key must sign");
        if (change.read_key_node_id() != maintainer)
          return StatusAnswer(::collection::MALFORMED_REQUEST, "keys are rewrapped for the node's maintainer");
        Planned p{u.id(), n, {}, std::nullopt, {}, {}};
        if (n.type == ::collection::DIR) {
          if (!change.has_new_dir_key()) return StatusAnswer(::collection::MALFORMED_REQUEST, "a directory needs its key");
          p.next.dirKey = change.new_dir_key();
        } else if (n.type == ::collection::FILE) {
          if (static_cast<std::size_t>(change.block_updates_size()) != n.blocks.size())
            return StatusAnswer(::collection::MALFORMED_REQUEST, "every block of the file is rewrapped");
          for (std::size_t i = 0; i < n.blocks.size(); ++i) {
            const auto& b = change.block_updates(static_cast<int>(i));
            auto stored = blocks ? blocks->Describe(coll, n.blocks[i]) : std::nullopt;
            if (b.block_id() != n.blocks[i] || !b.has_rewrapped_key() || !stored)
              return StatusAnswer(::collection::MALFORMED_REQUEST, "blocks are rewrapped in the file's order");
            // A POINTER block's id is wrapped as well, so it alone gets a new one.
            const bool pointer = stored->blockType == ::collection::POINTER;
            if (pointer != (b.has_new_block_id() && !b.new_block_id().empty()))
              return StatusAnswer(::collection::MALFORMED_REQUEST, "a POINTER block and only it gets a new id");
            p.next.blocks[i] = pointer ? b.new_block_id() : b.block_id();
            p.blockRewraps.push_back({b.block_id(), p.next.blocks[i], b.rewrapped_key()});
          }
        } else {
          return StatusAnswer(::collection::MALFORMED_REQUEST, "only directories and files have keys");
        }
        p.next.readKeyNode = maintainer;
        newVersion(p.next, u.new_version(), ctx);
        plan.push_back(std::move(p));
      }
      for (auto& p : plan) {
        for (const auto& b : p.blockRewraps)
          blocks->RewrapBlock(coll, b.id, b.newID, b.key.key_version(), b.key.wrapped_key());
        if (p.attach) {
          colls->PutACLNode(coll, *p.attach, p.permissions);
          // The ACL tree reaches a node through its ACL parent's entries.
          colls->UpdateACLNode(coll, p.attach->acl_parent_id(),
                               [&](FSMessage::Dir& parent) { parent.add_entries()->set_id(p.id); });
        }
        if (!p.attach && !p.permissions.empty()) colls->AddACLPermissions(coll, p.id, p.permissions);
        if (!p.rekeyed.empty() || !p.grants.empty()) {
          colls->UpdateACLNode(coll, p.id, [&](FSMessage::Dir& record) {
            const auto before = grantedRoles(record);
            startRekeyedGrants(record, p.rekeyed);
            mergeGrants(record, p.grants);
            for (const auto& user : losers(before, grantedRoles(record)))
              unshareNotices.emplace_back(user, nodeUnshareNotice(coll, p.id));
          });
          for (const auto& g : p.grants)
            for (const auto& e : g.grantees())
              grantNotices.emplace_back(e.user_id(), nodeGrantNotice(coll, p.id, p.next.version));
        }
        if (t.isRoot(p.id)) {
          colls->UpdateACLNode(coll, p.id, [&](FSMessage::Dir& record) { record.set_version(p.next.version); });
          continue;
        }
        auto& stored = nodes[{coll, p.id}];
        Node before = std::move(stored);
        stored = std::move(p.next);
        colls->UpdateACLNode(coll, p.id, [&](FSMessage::Dir& record) { record.set_version(stored.version); });
        commit(coll, p.id, stored, ::collection::FSMessage_Notification::UPDATE, &before);
      }
    }
    std::set<std::string> told;
    for (const auto& [user, notice] : grantNotices)
      if (told.insert(utf8::ToLower(user)).second) colls->NotifyAllSubscribers(user, notice);
    for (const auto& [user, notice] : unshareNotices) colls->NotifyAllSubscribers(user, notice);
    return FSMessage{};
  }

  // The ACL roles each user holds on a node through its live grants.
  static std::map<std::string, std::set<int>> grantedRoles(const FSMessage::Dir& record) {
    std::map<std::string, std::set<int>> out;
    for (const auto& g : record.acl())
      if (!g.is_deleted())
        for (const auto& e : g.grantees()) out[utf8::ToLower(e.user_id())].insert(g.role());
    return out;
  }

  // The users who held a role before that they hold no longer: they lost the node, or some of
  // what they may do on it.
  static std::vector<std::string> losers(const std::map<std::string, std::set<int>>& before,
                                         const std::map<std::string, std::set<int>>& after) {
    std::vector<std::string> out;
    for (const auto& [user, roles] : before) {
      auto now = after.find(user);
      if (now == after.end() || !std::includes(now->second.begin(), now->second.end(), roles.begin(), roles.end()))
        out.push_back(user);
    }
    return out;
  }

  // A grantee who lost roles on an ACL node hears of it by the node's id.
  static ::collection::FSMessage_Notification nodeUnshareNotice(const std::string& coll, const std::string& nodeID) {
    ::collection::FSMessage_Notification n;
    n.set_collection_id(coll);
    n.set_event(::collection::FSMessage_Notification::NODE_UNSHARE);
    n.mutable_node()->set_id(nodeID);
    return n;
  }

  // The granted node travels in node_grant, with the version the grant gave it.
  static ::collection::FSMessage_Notification nodeGrantNotice(const std::string& coll, const std::string& nodeID,
                                                              const std::string& version) {
    ::collection::FSMessage_Notification n;
    n.set_collection_id(coll);
    n.set_event(::collection::FSMessage_Notification::NODE_GRANT);
    n.mutable_node_grant()->set_node_id(nodeID);
    n.mutable_node_grant()->set_node_version(version);
    return n;
  }

  // A rekeyed role's grant starts over at the new key: only those granted it again hold it.
  static void startRekeyedGrants(FSMessage::Dir& record, const std::map<int, std::uint64_t>& rekeyed) {
    for (const auto& [role, version] : rekeyed) {
      ::collection::Node_Grant* grant = nullptr;
      for (auto& have : *record.mutable_acl())
        if (have.role() == role && !have.is_deleted()) grant = &have;
      if (!grant) {
        grant = record.add_acl();
        grant->set_role(static_cast<::collection::Node_ACLRole>(role));
      }
      grant->set_key_version(version);
      grant->clear_grantees();
    }
  }

  // A rekey gives roles of the node new keys one version above their newest, each carrying
  // the key it replaces wrapped for it; grants of those roles must hand out the new keys.
  std::optional<FSMessage> planRekey(const std::string& nodeID, const FSRequest::Update::Change& acl, Planned& p) {
    for (const auto& perm : acl.new_node_permissions()) {
      const int role = perm.role();
      if (!::collection::Node_ACLRole_IsValid(role) || p.rekeyed.contains(role))
        return StatusAnswer(::collection::MALFORMED_REQUEST, "one new key for each rekeyed ACL role");
      auto newest = colls->NewestACLKeyVersion(nodeID, role);
      if (!newest || perm.key().key_version() != *newest + 1)
        return StatusAnswer(::collection::VERSION_MISMATCH, "a rekeyed ACL role must be one version above its current key");
      if (perm.wrapped_last_key().empty())
        return StatusAnswer(::collection::MALFORMED_REQUEST, "a rekeyed ACL role carries its previous key");
      p.rekeyed[role] = perm.key().key_version();
    }
    for (const auto& g : p.grants)
      if (auto it = p.rekeyed.find(g.role()); it != p.rekeyed.end() && g.key_version() != it->second)
        return StatusAnswer(::collection::VERSION_MISMATCH, "a rekeyed ACL role is granted with its new key");
    p.permissions.assign(acl.new_node_permissions().begin(), acl.new_node_permissions().end());
    return std::nullopt;
  }

  // Signed by the node's newest ACL writer key: one that a rekey replaced no longer changes it.
  bool newestACLWriterSigned(const RequestContext& ctx, const std::string& nodeID) const {
    auto newest = colls->NewestACLKeyVersion(nodeID, ::collection::Node::ACL_WRITER);
    for (const auto& s : ctx.envelope.signatures())
      if (s.has_acl_role() && s.acl_role() == ::collection::Node::ACL_WRITER && s.maintainer_id() == nodeID &&
          (!newest || s.key_version() == *newest))
        return true;
    return false;
  }

  // A grantee's record replaces the one of the same user under the same role.
  static void mergeGrants(FSMessage::Dir& record, const std::vector<::collection::Node_Grant>& grants) {
    for (const auto& g : grants) {
      ::collection::Node_Grant* into = nullptr;
      for (auto& have : *record.mutable_acl())
        if (have.role() == g.role() && !have.is_deleted()) into = &have;
      if (!into) {
        *record.add_acl() = g;
        continue;
      }
      into->set_key_version(g.key_version());
      for (const auto& e : g.grantees()) {
        bool replaced = false;
        for (auto& old : *into->mutable_grantees())
          if (utf8::ToLower(old.user_id()) == utf8::ToLower(e.user_id())) {
            old = e;
            replaced = true;
          }
        if (!replaced) *into->add_grantees() = e;
      }
    }
  }

  // Whether anything the ACL node maintains is still wrapped for another node.
  static bool maintainsStale(const Tree& t, const std::string& nodeID) {
    for (const auto& [id, l] : t.nodes) {
      if (l.deleted || l.expunged || id == nodeID || l.type == ::collection::LINK) continue;
      if (t.maintainer(l.type == ::collection::DIR ? id : l.parent) != nodeID) continue;
      if (t.readKeyNode(l) != nodeID) return true;
    }
    return false;
  }

  std::variant<Planned, FSMessage> planACL(const RequestContext& ctx, const std::string& coll, const Tree& t,
                                           const FSRequest::Update& u) {
    using Update = FSRequest::Update;
    const auto& acl = u.changes(0);
    if (u.new_version().empty()) return StatusAnswer(::collection::MALFORMED_REQUEST, "a new version per record");
    Planned p;
    p.id = u.id();
    p.grants.assign(acl.new_node_grants().begin(), acl.new_node_grants().end());
    if (acl.new_node_permissions_size() == 0 || (t.aclNodes.contains(u.id()) && u.changes_size() == 1)) {
      // Grants on a node that is an ACL node already, and new keys for the roles it rekeys.
      if (!t.aclNodes.contains(u.id())) return StatusAnswer(::collection::NOT_FOUND, "no such ACL node");
      if (u.changes_size() != 1) return StatusAnswer(::collection::MALFORMED_REQUEST, "one ACL change per node grant");
      if (!newestACLWriterSigned(ctx, u.id()))
        return StatusAnswer(::collection::UNAUTHORIZED, "the node's newest ACL writer key must sign");
      if (auto refused = planRekey(u.id(), acl, p)) return *refused;
      std::string current;
      if (t.isRoot(u.id())) {
        current = t.aclRecords.at(u.id()).version();
      } else {
        auto it = nodes.find(PairKeyView{coll, u.id()});
        if (it == nodes.end() || it->second.deleted) return StatusAnswer(::collection::NOT_FOUND, "no such node");
        p.next = it->second;
        current = it->second.version;
      }
      if (u.old_version() != current)
        return StatusAnswer(::collection::VERSION_MISMATCH, "version-conflict: old version is not current");
      if (maintainsStale(t, u.id()))
        return StatusAnswer(::collection::STALE_READ_KEY_NODE_ID, "content below the node is wrapped for another node");
      if (t.isRoot(u.id())) p.next.version = u.new_version();
      else newVersion(p.next, u.new_version(), ctx);
      return p;
    }
    // The attach: a plain directory becomes an ACL node.
    auto it = nodes.find(PairKeyView{coll, u.id()});
    if (it == nodes.end() || it->second.deleted || it->second.type != ::collection::DIR)
      return StatusAnswer(::collection::NOT_FOUND, "no such directory");
    if (t.aclNodes.contains(u.id())) return StatusAnswer(::collection::CONFLICT, "the directory is an ACL node already");
    if (u.old_version() != it->second.version)
      return StatusAnswer(::collection::VERSION_MISMATCH, "version-conflict: old version is not current");
    const std::string oldMaintainer = t.maintainer(it->second.parent);
    if (!aclWriterSigned(ctx, oldMaintainer))
      return StatusAnswer(::collection::UNAUTHORIZED, "the old maintainer's ACL writer key must sign");
    std::set<int> roles;
    for (const auto& perm : acl.new_node_permissions()) roles.insert(perm.role());
    if (roles.size() != 4 || acl.new_node_permissions_size() != 4)
      return StatusAnswer(::collection::MALFORMED_REQUEST, "an ACL node has one key of each of the four roles");
    if (acl.maintainer_id() != u.id() || !acl.has_maintainer_scoped_name())
      return StatusAnswer(::collection::MALFORMED_REQUEST, "an ACL node maintains itself under a sealed name");
    if (u.changes_size() != 2 || u.changes(1).op() != Update::REWRAP || u.changes(1).read_key_node_id() != u.id() ||
        !u.changes(1).has_new_dir_key())
      return StatusAnswer(::collection::MALFORMED_REQUEST, "the attach rewraps the directory's key for the node");
    p.next = it->second;
    p.next.dirKey = u.changes(1).new_dir_key();
    p.next.readKeyNode = u.id();
    newVersion(p.next, u.new_version(), ctx);
    FSMessage::Dir record;
    record.set_id(u.id());
    record.set_collection_id(coll);
    record.set_version(p.next.version);
    record.set_parent_id(it->second.parent);
    record.set_acl_parent_id(oldMaintainer);
    record.set_maintainer_id(u.id());
    *record.mutable_acl() = acl.new_node_grants();
    *record.mutable_maintainer_scoped_name() = acl.maintainer_scoped_name();
    *record.mutable_wrapped_dir_key() = *p.next.dirKey;
    p.attach = std::move(record);
    p.permissions.assign(acl.new_node_permissions().begin(), acl.new_node_permissions().end());
    p.grants.clear();  // the record carries them; nobody is told of an attach's inherited grants
    return p;
  }

  // BULK_UPDATE of a promotion: the batches that fill the new collection of a promoted
  // directory, signed by that collection's writer key. Blocks are pointer records to where
  // the data already lies; a record sent again by a later round replaces the earlier one, and
  // a delete of an entry the collection never held is nothing to do. Caller holds mu.
  FSMessage promotionBulkUpdate(const RequestContext& ctx) {
    const auto& coll = ctx.request.collection_id();
    const auto& bulk = ctx.request.bulk_update();
    if (!signedAs(ctx, ::collection::WRITER))
      return StatusAnswer(::collection::UNAUTHORIZED, "the collection's writer key must sign");
    if (bulk.updated_entries_size() > 0 || bulk.restored_entries_size() > 0)
      return StatusAnswer(::collection::MALFORMED_REQUEST, "a promotion sends blocks, deletes and creates");
    for (const auto& b : bulk.new_blocks()) {
      if (!blocks) return StatusAnswer(::collection::SERVER_ERROR, "no block store");
      if (b.id().empty() || !b.has_wrapped_key())
        return StatusAnswer(::collection::MALFORMED_REQUEST, "a block needs its id and key");
      blocks->PutRecord(coll, b.id(),
                        BlockStore::Stored{{}, b.block_size(), b.wrapped_key().key_version(),
                                           b.wrapped_key().wrapped_key(), b.hash(), b.block_type()});
    }
    for (const auto& d : bulk.deleted_entries()) {
      auto it = nodes.find(PairKeyView{coll, d.id()});
      if (it == nodes.end() || it->second.deleted) continue;
      it->second.deleted = true;
      it->second.deletedAt = ++clock;
      it->second.deletedBy = utf8::ToLower(ctx.userID);
      commit(coll, d.id(), it->second, ::collection::FSMessage_Notification::DELETE);
    }
    for (const auto& c : bulk.new_entries()) {
      if (auto was = nodes.find(PairKeyView{coll, c.id()}); was != nodes.end()) {
        unlist(coll, was->second);
        shapeNodes[coll].erase(c.id());
        nodes.erase(was);
      }
      if (auto refused = createNode(coll, c, ctx)) return *refused;
    }
    return FSMessage{};
  }

  // MAKE_SHAREABLE: the old collection's owner replaces a directory by a link to the collection
  // its content was copied into, unless the collection changed after the snapshot the copy
  // was made from.
  FSMessage makeShareable(const RequestContext& ctx) {
    const auto& coll = ctx.request.collection_id();
    const auto& m = ctx.request.make_shareable();
    std::lock_guard lock(mu);
    if (!colls || colls->ProtocolVersion(coll) != 1)
      return StatusAnswer(::collection::MALFORMED_REQUEST, "only protocol-1 directories are promoted");
    if (!signedAs(ctx, ::collection::OWNER))
      return StatusAnswer(::collection::UNAUTHORIZED, "the collection's owner key must sign");
    if (m.link_id().size() != 16 || m.link_version().empty() || m.linked_collection_id().size() != 16)
      return StatusAnswer(::collection::MALFORMED_REQUEST, "a link id, version and collection");
    if (colls->Seq(coll) > m.seq()) return StatusAnswer(::collection::CONFLICT, "the collection changed");
    auto it = nodes.find(PairKeyView{coll, m.dir_id()});
    if (it == nodes.end() || it->second.deleted || it->second.type != ::collection::DIR)
      return StatusAnswer(::collection::NOT_FOUND, "no such directory");
    if (it->second.version != m.dir_version())
      return StatusAnswer(::collection::VERSION_MISMATCH, "version is not current");
    if (nodes.contains(PairKeyView{coll, m.link_id()})) return StatusAnswer(::collection::CONFLICT, "node exists");
    Node& dir = it->second;
    dir.deleted = dir.expunged = true;
    dir.deletedAt = ++clock;
    dir.deletedBy = utf8::ToLower(ctx.userID);
    treeChanged(coll, dir);
    commit(coll, m.dir_id(), dir, ::collection::FSMessage_Notification::DELETE);
    Node link;
    link.type = ::collection::LINK;
    link.parent = dir.parent;
    link.name = dir.name;
    link.version = m.link_version();
    link.linked = m.linked_collection_id();
    link.ord = ++created;
    link.lastUpdate = now(*time);
    link.versionOrder.push_back(link.version);
    link.made[link.version] = {link.lastUpdate, utf8::ToLower(ctx.userID)};
    treeChanged(coll, link);
    auto& stored = nodes[{coll, m.link_id()}] = std::move(link);
    commit(coll, m.link_id(), stored, ::collection::FSMessage_Notification::CREATE);
    if (blocks) blocks->LetReadThrough(coll, m.linked_collection_id());
    return FSMessage{};
  }

  FSMessage remove(const RequestContext& ctx) {
    const auto& d = ctx.request.delete_();
    std::lock_guard lock(mu);
    auto it = nodes.find(PairKeyView{ctx.request.collection_id(), d.id()});
    if (it == nodes.end() || it->second.expunged) return StatusAnswer(::collection::NOT_FOUND, "no such node");
    if (auto refused = writeRefused(ctx, ctx.request.collection_id(), it->second, d.id())) return *refused;
    if (lockedByOther(it->second, ctx)) return busy(it->second);
    if (d.version() != it->second.version) return StatusAnswer(::collection::VERSION_MISMATCH, "version is not current");
    it->second.deleted = true;
    it->second.deletedAt = ++clock;
    it->second.deletedBy = utf8::ToLower(ctx.userID);
    if (d.expunge()) it->second.expunged = true;
    treeChanged(ctx.request.collection_id(), it->second);
    commit(ctx.request.collection_id(), d.id(), it->second, ::collection::FSMessage_Notification::DELETE);
    return FSMessage{};
  }

  FSMessage restore(const RequestContext& ctx) {
    const auto& r = ctx.request.restore();
    const auto& coll = ctx.request.collection_id();
    std::lock_guard lock(mu);
    auto it = nodes.find(PairKeyView{coll, r.id()});
    if (it == nodes.end() || it->second.expunged || !it->second.deleted)
      return StatusAnswer(::collection::NOT_FOUND, "no such node in the trash");
    if (auto refused = writeRefused(ctx, coll, it->second, r.id())) return *refused;
    if (r.version() != it->second.version) return StatusAnswer(::collection::VERSION_MISMATCH, "version is not current");
    std::string parent = r.has_parent_id() ? r.parent_id() : it->second.parent;
    std::string name = r.has_name() ? r.name() : it->second.name;
    if (nameTaken(coll, parent, name, r.id())) return StatusAnswer(::collection::NAME_CONFLICT, "name exists");
    it->second.parent = parent;
    it->second.name = name;
    it->second.deleted = false;
    treeChanged(coll, it->second);
    // Subscribers apply only creations, changes and deletions: a node back from the trash
    // reaches them as created again.
    commit(coll, r.id(), it->second, ::collection::FSMessage_Notification::CREATE);
    return FSMessage{};
  }

  // The user's trash across the collections the user holds a role in. Each entry carries its
  // parent's wrapped directory key and the ACL node whose keys open it: the entry's own for a
  // deleted ACL node, else its parent's maintainer.
  FSMessage fetchDeleted(const RequestContext& ctx) {
    std::lock_guard lock(mu);
    std::vector<std::pair<std::uint64_t, FSMessage::DeletedEntry>> found;
    std::map<std::string, Tree> trees;
    for (const auto& [k, n] : nodes) {
      if (!n.deleted || n.expunged) continue;
      auto t = trees.find(k.first);
      if (t == trees.end()) t = trees.emplace(k.first, tree(k.first)).first;
      if (t->second.members && !t->second.members->contains(utf8::ToLower(ctx.userID))) continue;
      FSMessage::DeletedEntry e;
      e.set_collection_id(k.first);
      e.set_id(k.second);
      e.set_name(n.name);
      e.set_type(n.type);
      e.set_is_deleted(true);
      e.set_deleted_at(n.deletedAt);
      e.set_parent_id(n.parent);
      e.set_version(n.version);
      if (!n.deletedBy.empty()) e.set_deleted_by(n.deletedBy);
      if (t->second.isRoot(n.parent)) {
        *e.mutable_wrapped_dir_key() = t->second.root->wrapped_dir_key();
      } else if (const Listed* parent = t->second.find(n.parent); parent && parent->dirKey) {
        *e.mutable_wrapped_dir_key() = *parent->dirKey;
      }
      const std::string readKeyNode = t->second.aclNodes.contains(k.second) ? k.second : t->second.maintainer(n.parent);
      if (!readKeyNode.empty()) e.set_read_key_node_id(readKeyNode);
      found.emplace_back(n.deletedAt, std::move(e));
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    FSMessage m;
    for (auto& [at, e] : found) *m.add_deleted() = std::move(e);
    return m;
  }

  FSMessage fetchFile(const RequestContext& ctx) {
    const auto& f = ctx.request.fetch();
    const auto& coll = ctx.request.collection_id();
    std::lock_guard lock(mu);
    auto it = nodes.find(PairKeyView{coll, f.id()});
    if (it == nodes.end() || it->second.type != ::collection::FILE || it->second.expunged ||
        (it->second.deleted && !f.include_deleted()))
      return StatusAnswer(::collection::NOT_FOUND, "no such file");
    FSMessage m;
    if (f.has_version() && !f.version().empty()) {
      auto h = it->second.history.find(f.version());
      if (h == it->second.history.end()) return StatusAnswer(::collection::NOT_FOUND, "no such version");
      m = fileRecord(coll, f.id(), it->second, h->second, h->first);
    } else {
      m = fileRecord(coll, f.id(), it->second, it->second.blocks, it->second.version);
    }
    // Only protocol 2 has maintainers.
    if (colls && colls->ProtocolVersion(coll) == 2) {
      if (auto mt = maintainerOf(coll, it->second.parent); !mt.empty()) {
        m.mutable_file()->set_maintainer_id(mt);
        m.mutable_file()->set_read_key_node_id(readKeyNodeOf(coll, f.id(), it->second));
      }
    }
    return m;
  }

  FSMessage lockFile(const RequestContext& ctx, bool locking) {
    const auto& id = locking ? ctx.request.lock_file().id() : ctx.request.unlock_file().id();
    std::lock_guard lock(mu);
    auto it = nodes.find(PairKeyView{ctx.request.collection_id(), id});
    if (it == nodes.end() || it->second.type != ::collection::FILE || it->second.deleted)
      return StatusAnswer(::collection::NOT_FOUND, "no such file");
    auto& n = it->second;
    if (lockedByOther(n, ctx)) return busy(n);
    const Node before = n;
    n.lock.reset();
    if (locking)
      n.lock = FileLock{utf8::ToLower(ctx.userID), ctx.deviceID, now(*time),
                        ctx.request.lock_file().can_force_unlock_after_seconds()};
    commit(ctx.request.collection_id(), id, n,
           locking ? ::collection::FSMessage_Notification::LOCK_FILE : ::collection::FSMessage_Notification::UNLOCK_FILE,
           &before);
    return FSMessage{};
  }

  static FSMessage busy(const Node& n) {
    return StatusAnswer(::collection::BUSY, fmt::format("locked by {} on {}", n.lock->user, n.lock->device));
  }
};

EntryStore::EntryStore(BlockStore* blocks, CollectionStore* colls) : impl_(std::make_unique<Impl>()) {
  impl_->blocks = blocks;
  impl_->colls = colls;
}
EntryStore::~EntryStore() = default;

void EntryStore::SetClock(Clock& clock) {
  std::lock_guard lock(impl_->mu);
  impl_->time = &clock;
}

void EntryStore::SetSyncState(const std::string& collID, const std::string& nodeID, int sync,
                              int syncLinkedCollection) {
  std::lock_guard lock(impl_->mu);
  impl_->syncStates[{collID, nodeID}] = {sync, syncLinkedCollection};
  ++impl_->treeRevision[collID];
}

std::uint64_t EntryStore::SyncTreeRevision(const std::string& collID) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->treeRevision.find(collID);
  return it == impl_->treeRevision.end() ? 0 : it->second;
}

void EntryStore::MarkFavorite(const std::string& collID, const std::string& nodeID, bool favorite) {
  std::lock_guard lock(impl_->mu);
  if (favorite) impl_->favorites.insert({collID, nodeID});
  else impl_->favorites.erase({collID, nodeID});
}

void EntryStore::AnswerEmptySyncTree(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->emptySyncTree = on;
}

void EntryStore::FailCreatesNamed(std::string name) {
  std::lock_guard lock(impl_->mu);
  impl_->failingCreateNames.insert(std::move(name));
}

bool EntryStore::LockAs(const std::string& collID, const std::string& fileID, const std::string& userID,
                        const std::string& deviceID, std::uint64_t forceUnlockAfter) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->nodes.find(PairKeyView{collID, fileID});
  if (it == impl_->nodes.end() || it->second.type != ::collection::FILE || it->second.deleted) return false;
  auto& n = it->second;
  if (impl_->lockActive(n)) return false;
  const Node before = n;
  n.lock = FileLock{utf8::ToLower(userID), deviceID, now(*impl_->time), forceUnlockAfter};
  impl_->commit(collID, fileID, n, ::collection::FSMessage_Notification::LOCK_FILE, &before);
  return true;
}

std::string EntryStore::LockHolder(const std::string& collID, const std::string& fileID) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->nodes.find(PairKeyView{collID, fileID});
  if (it == impl_->nodes.end() || !impl_->lockActive(it->second)) return {};
  return it->second.lock->user;
}

void EntryStore::Register(CollectionServer& server) {
  auto* i = impl_.get();
  server.Handle(::collection::CREATE, [i](const RequestContext& c) { return i->create(c); });
  server.Handle(::collection::UPDATE, [i](const RequestContext& c) { return i->update(c); });
  server.Handle(::collection::BULK_UPDATE, [i](const RequestContext& c) { return i->bulkUpdate(c); });
  server.Handle(::collection::MAKE_SHAREABLE, [i](const RequestContext& c) { return i->makeShareable(c); });
  server.Handle(::collection::DELETE, [i](const RequestContext& c) { return i->remove(c); });
  server.Handle(::collection::RESTORE, [i](const RequestContext& c) { return i->restore(c); });
  server.Handle(::collection::FETCH_DELETED, [i](const RequestContext& c) { return i->fetchDeleted(c); });
  server.Handle(::collection::FETCH_FILE, [i](const RequestContext& c) { return i->fetchFile(c); });
  server.Handle(::collection::LOCK_FILE, [i](const RequestContext& c) { return i->lockFile(c, true); });
  server.Handle(::collection::UNLOCK_FILE, [i](const RequestContext& c) { return i->lockFile(c, false); });
  server.Handle(::collection::FETCH_DIR, [i](const RequestContext& c) { return i->fetchDir(c); });
  server.Handle(::collection::FETCH_DIR_ENTRIES, [i](const RequestContext& c) { return i->fetchDirEntries(c); });
  server.Handle(::collection::FETCH_LINK, [i](const RequestContext& c) { return i->fetchLink(c); });
  server.Handle(::collection::FILE_HISTORY, [i](const RequestContext& c) { return i->fileHistory(c); });
  server.Handle(::collection::SYNC_RULE_TREE, [i](const RequestContext& c) { return i->syncRuleTree(c); });
}

}  // namespace zx::collserver
