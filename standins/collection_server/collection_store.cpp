#include "standins/collection_server/collection_store.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <ranges>
#include <set>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/digest.hpp"
#include "common/utf8.hpp"
#include "drive/filesync_daemon/collection/grant_statement.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "proto/collections.pb.h"
#include "standins/collection_server/collection_view.hpp"
#include "standins/collection_server/server.hpp"

namespace zx::collserver {

namespace pb = ::collection;
using pb::FSMessage;
using pb::FSRequest;

namespace {

// Fits the key messages that share the verify_key fields. For a PublicUserKey the plain overload
// below is chosen, since C++ prefers a non-template over a template when both match equally well.
template <typename PublicKey>
VerifyKey verifyOf(const PublicKey& k) {
  return VerifyKey{k.verify_key_protocol(), k.verify_key(), false};
}
VerifyKey verifyOf(const pb::PublicUserKey& k) { return VerifyKeyOf(k); }

using Key = std::pair<std::uint64_t, std::uint64_t>;  // (seq, subseq)
using DirParents = std::unordered_map<std::string, std::string>;  // directory id -> parent id

// One record of the change log. The entries of one add call share a sequence and differ in the
// second number: three entries at sequence 7 have the keys (7,0), (7,1) and (7,2). A superseded
// record keeps its place, so that positions stored in the indexes stay right and History can still
// find it.
struct Item {
  Key key;
  std::variant<pb::FSMessage_Dir, pb::FSMessage_File, pb::FSMessage_Link> entry;
  bool superseded = false;
};

// The result refers into the record, so it must not be kept across an append, which may move the
// records. The lambda spells out its reference return type because a plain auto would return a
// copy, and the function would then hand out a reference to a temporary.
const std::string& itemID(const Item& it) {
  return std::visit([](const auto& e) -> const std::string& { return e.id(); }, it.entry);
}
const std::string& itemParent(const Item& it) {
  return std::visit([](const auto& e) -> const std::string& { return e.parent_id(); }, it.entry);
}
bool itemDeleted(const Item& it) {
  return std::visit([](const auto& e) { return e.is_deleted(); }, it.entry);
}

// The stream a notification belongs to, which its acknowledgement names: a collection's
// changes, its log, or the user's keys and permissions.
std::string topicOf(const pb::FSMessage_Notification& n) {
  // An id that is not 16 bytes long leaves the part after the colon empty, which also keeps a
  // failed conversion from being dereferenced.
  const std::string coll = n.collection_id().size() == 16 ? *zx::collection::ByteToUUID(n.collection_id()) : "";
  switch (n.event()) {
    case pb::FSMessage_Notification::CREATE:
    case pb::FSMessage_Notification::UPDATE:
    case pb::FSMessage_Notification::DELETE:
    case pb::FSMessage_Notification::LOCK_FILE:
    case pb::FSMessage_Notification::UNLOCK_FILE:
    case pb::FSMessage_Notification::COLLECTION_RENAME:
      return "data:" + coll;
    case pb::FSMessage_Notification::LOG_ENTRY:
      return "logs:" + coll;
    case pb::FSMessage_Notification::GROUP_PERMISSIONS:
      return "groups";
    default:
      return "permissions";
  }
}

// The whole state of one collection, guarded by Impl::mu once it is filed in colls. Two rules hold
// it together: roles and holders are read with the same index, so whatever is erased from or added
// to one must be mirrored in the other; and the item indexes store positions in items, so records
// are appended and marked, not removed or reordered.
struct Coll {
  std::string id;
  std::uint64_t protocol = 1;
  std::string owner;
  pb::FSMessage_RootInfo root;
  pb::Collection_Attributes attributes;
  std::vector<pb::FSMessage_Role> roles;  // every holder's newest role records (user_id in `holder`)
  std::vector<std::string> holders;       // parallel to roles: the user or group id
  std::map<int, std::uint64_t> newest;    // role -> newest key version
  std::map<int, std::map<std::uint64_t, std::string>> history;  // role -> version -> wrapped last key
  std::map<std::string, pb::FSMessage_Dir> aclNodes;
  std::map<std::pair<std::string, int>, std::map<std::uint64_t, std::string>> aclHistory;
  // The change log in change order; a record sent again supersedes the earlier one of its id.
  std::vector<Item> items;
  // Indexes over the newest records, so that a change or a lookup costs the same however large
  // the collection: id -> its newest record, parent -> its children's newest records (in change
  // order), and each directory's parent.
  std::unordered_map<std::string, std::size_t> newestItem;
  std::unordered_map<std::string, std::set<std::size_t>> childItems;
  // The same for the children that test drivers added and no node-store commit has replaced:
  // the node store lists the others from its own records.
  std::unordered_map<std::string, std::set<std::size_t>> addedChildItems;
  std::unordered_map<std::string, std::string> dirParents;
  // The newest records that are directories or links, in change order: the tree's shape, which
  // its lookups read without walking every file.
  std::set<std::size_t> shapeItems;
  // The entries of one add call share a value, while a Commit takes one for its single entry. Key
  // changes and renames raise it too; grants and view-only changes report the current value
  // without raising it.
  std::uint64_t seq = 0;
  // The sequence of the root's last rename and its time in whole seconds: snapshots from an
  // older cursor carry the root directory with its sealed name.
  std::uint64_t rootRenamedSeq = 0;
  std::uint64_t rootLastUpdate = 0;
  std::vector<pb::FSMessage_Logs_LogEntry> logs;
  // Holds the name given last for an id, so older records of a renamed entry are not shown under
  // their former names.
  std::map<std::string, std::string> names;  // entry id -> encrypted name
  std::set<std::string> pending;             // lower-cased ids of users who have not accepted yet
  std::string reportName;                    // the sealed name that the organisation reports carry
  // Every revision each device stored, oldest first; a revision's rev_id is its place, from 1.
  std::map<std::string, std::vector<pb::FSMessage_SyncRules>> syncRules;
};

}  // namespace

// State and handlers behind the public class. The handlers lock mu themselves, while helpers such
// as member, audience, append and page expect it to be held already. The mutex is not recursive,
// so code that holds it must not call a handler or a public CollectionStore method that locks.
struct CollectionStore::Impl {
  CollectionServer& server;
  Clock* time = &Clock::system();
  mutable std::mutex mu;
  std::map<std::string, Coll> colls;
  std::map<std::string, std::string> defaults;  // user -> collection
  std::map<std::string, std::vector<pb::FSMessage_GroupInfo>> groupInfos;  // user -> groups
  std::optional<pb::FSMessage_AdminGroupInfo> admin;
  // Shares offered to users and not yet answered, by share id.
  struct PendingShare {
    std::string userID;  // lower-cased
    pb::FSMessage_Share share;
    std::vector<pb::FSMessage_Role> roles;  // the role records an acceptance gives
  };
  std::map<std::string, PendingShare> shares;
  std::map<std::uint64_t, std::string> allSubscribers;                    // session -> user
  std::map<std::string, std::set<std::uint64_t>> subscribers, logSubscribers;  // coll -> sessions
  // Keyed by lower-cased user and topic; the value is the highest sequence acknowledged so far.
  std::map<std::pair<std::string, std::string>, std::uint64_t> acks;
  std::vector<CollectionStore::AckSeen> acksSeen;
  // Counts log entries over the whole store, so that entries of several collections can be put
  // into one order; idx in an entry counts within its collection.
  std::uint64_t globalLogIdx = 0;
  std::size_t inlineBlockLimit = 100;
  std::size_t linkPageSize = 1000;
  std::size_t subscribePageSize = kSubscribePageSize;
  bool stallSnapshotCursor = false;
  bool stallLinkPages = false;
  bool ignoreLogGlobalIndex = false;
  bool listUngrantedACLNodes = false;

  explicit Impl(CollectionServer& s) : server(s) {}

  // Drops the user's role records and grants; false for an unknown collection. Caller holds mu.
  bool revokeUser(const std::string& collID, const std::string& userID);

  // The newest record of an id; none for an id the log does not hold.
  static const Item* newest(const Coll& c, const std::string& id) {
    // The pointer leads into items and goes stale with the next append to the collection.
    auto it = c.newestItem.find(id);
    return it == c.newestItem.end() ? nullptr : &c.items[it->second];
  }

  // A std::map does not move its elements, so the pointer stays good while other collections are
  // added; it must still be used under mu.
  Coll* find(const std::string& id) {
    auto it = colls.find(id);
    return it == colls.end() ? nullptr : &it->second;
  }

  // Tries three ways in, one after the other: a role of the user's own, a role of one of the
  // user's groups, and an ACL grant that names the user. User ids are compared without regard to
  // case, and groupInfos is keyed by the lower-cased id for the same reason; group ids must match
  // exactly.
  bool member(const Coll& c, const std::string& user) const {
    auto u = utf8::ToLower(user);
    for (const auto& h : c.holders)
      if (utf8::ToLower(h) == u) return true;
    // Members of a group that holds a role act on the collection through it.
    if (auto g = groupInfos.find(u); g != groupInfos.end())
      for (const auto& info : g->second)
        if (std::find(c.holders.begin(), c.holders.end(), info.group_id()) != c.holders.end()) return true;
    // A user named in an ACL grant is a member without holding a role record at all.
    return aclGrantee(c, u);
  }

  // Whether the user holds a record of this role, or a group of the user's does.
  bool holdsRole(const Coll& c, const std::string& user, int role) const {
    // ACL grants are left out here, unlike in member; WriteRefusal asks aclGrantee separately
    // where a grant is enough.
    auto u = utf8::ToLower(user);
    auto g = groupInfos.find(u);
    for (std::size_t i = 0; i < c.roles.size(); ++i) {
      if (c.roles[i].role() != role) continue;
      if (utf8::ToLower(c.holders[i]) == u) return true;
      if (g != groupInfos.end())
        for (const auto& info : g->second)
          if (info.group_id() == c.holders[i]) return true;
    }
    return false;
  }

  // Whether a grant of one of the collection's ACL nodes names the (lower-cased) user.
  static bool aclGrantee(const Coll& c, const std::string& lowerUser) {
    for (const auto& [id, node] : c.aclNodes)
      for (const auto& g : node.acl())
        for (const auto& e : g.grantees())
          if (utf8::ToLower(e.user_id()) == lowerUser) return true;
    return false;
  }

  // Whether the request may read the collection: its sender holds a role there, or, for an
  // export request, one of the users the export opens does.
  bool reader(const Coll& c, const RequestContext& ctx) const {
    // exportUsers is null for an ordinary request. When it is set, the sender's own id plays no
    // part: one listed user with access opens the collection.
    if (!ctx.exportUsers) return member(c, ctx.userID);
    for (const auto& u : *ctx.exportUsers)
      if (member(c, u)) return true;
    return false;
  }

  // Verified collection-role signatures the request carries.
  static bool signedAs(const RequestContext& ctx, std::initializer_list<int> roles) {
    // A signature that names a group, or one that carries an ACL role, is passed over even when
    // its role number would match. Those two kinds are checked where they count, in
    // groupPermissions and in the ACL checks.
    for (const auto& s : ctx.envelope.signatures())
      if (s.group_id().empty() && !s.has_acl_role() && s.has_collection_role() &&
          std::find(roles.begin(), roles.end(), s.collection_role()) != roles.end())
        return true;
    return false;
  }

  // The collection a request names when its user may act on it with one of the roles.
  std::variant<Coll*, FSMessage> access(const RequestContext& ctx, std::initializer_list<int> roles) {
    // Yields either the collection or the refusal to send back. An ordinary request needs both a
    // member as its sender and a signature by one of the roles; an export request needs the reader
    // check alone. The caller holds mu and must keep holding it while it uses the pointer.
    Coll* c = find(ctx.request.collection_id());
    if (!c) return StatusAnswer(pb::COLLECTION_NOT_FOUND, "no such collection");
    if (!reader(*c, ctx) || (!ctx.exportUsers && !signedAs(ctx, roles))) return StatusAnswer(pb::UNAUTHORIZED, "no access");
    return c;
  }

  // The maximum keeps newest from falling when an older key is registered: with 4 on record,
  // registering 3 leaves 4. A role seen for the first time starts from the 0 that the map inserts.
  // The key itself goes to the server's key directory, which is shared by the collections.
  void registerRoleKey(Coll& c, int role, const pb::FSRequest_PublicKey& key) {
    server.Keys().AddRoleKey(c.id, role, key.version(), verifyOf(key));
    c.newest[role] = std::max(c.newest[role], key.version());
  }

  // Keeps one record per holder and role. A second record for the same pair replaces the first in
  // place, with its new version, wrapped key and expiration, and the holder keeps the spelling
  // stored first; otherwise both lists grow by one.
  void addRole(Coll& c, const std::string& holder, int role, std::uint64_t version, const std::string& wrapped,
               std::uint64_t userKeyVersion, bool viewOnly, const std::string& expiration) {
    pb::FSMessage_Role r;
    r.set_collection_id(c.id);
    r.set_role(static_cast<pb::FSRole>(role));
    r.set_version(version);
    r.set_wrapped_key(wrapped);
    r.set_user_key_version(userKeyVersion);
    r.set_view_only(viewOnly);
    if (!expiration.empty()) r.set_expiration_time(expiration);
    for (std::size_t i = 0; i < c.roles.size(); ++i)
      if (utf8::ToLower(c.holders[i]) == utf8::ToLower(holder) && c.roles[i].role() == role) {
        c.roles[i] = r;
        return;
      }
    c.roles.push_back(std::move(r));
    c.holders.push_back(holder);
  }

  // Takes the role away from its holders. The walk runs backwards because an erase shifts the
  // later elements down, and those have been visited already; both lists lose the same index.
  void dropRole(Coll& c, int role) {
    for (std::size_t i = c.roles.size(); i-- > 0;)
      if (c.roles[i].role() == role) {
        c.roles.erase(c.roles.begin() + static_cast<std::ptrdiff_t>(i));
        c.holders.erase(c.holders.begin() + static_cast<std::ptrdiff_t>(i));
      }
  }

  // perms: any range of Node_Permission.
  template <typename Permissions>
  void registerACLPermissions(Coll& c, const std::string& nodeID, const Permissions& perms) {
    // The key directory files these keys under the node id and ACL role, without the collection. A
    // wrapped last key is filed under the version of the key it arrived with, so aclKeyHistory can
    // list the versions in rising order.
    for (const auto& p : perms) {
      server.Keys().AddACLKey(nodeID, p.role(), p.key().key_version(), verifyOf(p.key()));
      if (p.has_wrapped_last_key()) c.aclHistory[{nodeID, p.role()}][p.key().key_version()] = p.wrapped_last_key();
    }
  }

  // Sessions to tell about a change in a collection: its subscribers and the all-collection
  // subscribers whose user holds a role in it.
  std::vector<std::uint64_t> audience(const Coll& c) const {
    // A session may have subscribed to the collection and to all collections at once; collecting
    // into a set gives it one copy of the notification. Membership is checked at the moment of the
    // change, so a role gained after subscribe-all counts.
    std::set<std::uint64_t> out;
    if (auto it = subscribers.find(c.id); it != subscribers.end()) out.insert(it->second.begin(), it->second.end());
    for (const auto& [session, user] : allSubscribers)
      if (member(c, user)) out.insert(session);
    return {out.begin(), out.end()};
  }

  // Every open connection of the users who hold a role in the collection, themselves or
  // through a group: changes of their keys and permissions reach them whatever they subscribed.
  std::vector<std::uint64_t> holderSessions(const Coll& c) const {
    // Goes by the holders list, so users who come in through an ACL grant alone are not among
    // them. The open sessions are asked of the server at the time of the call.
    std::set<std::string> users;
    for (const auto& h : c.holders) users.insert(utf8::ToLower(h));
    for (const auto& [user, groups] : groupInfos)
      for (const auto& g : groups)
        if (std::find(c.holders.begin(), c.holders.end(), g.group_id()) != c.holders.end()) users.insert(user);
    std::set<std::uint64_t> out;
    for (const auto& u : users)
      for (auto s : server.SessionsOf(u)) out.insert(s);
    return {out.begin(), out.end()};
  }

  // Every notification the server makes carries an id of its own and the stream it belongs to.
  static void stamp(pb::FSMessage_Notification& n) {
    // An id or topic that the caller set is kept, which lets a test push a notification with
    // chosen values.
    if (!n.has_id()) n.set_id(zx::collection::NewID()->str());
    if (!n.has_topic()) n.set_topic(topicOf(n));
  }

  // Stamps once before the loop, so the sessions receive the same id and topic. Callers collect
  // the sessions under mu and call this after releasing it, so a push does not run inside the
  // lock.
  void notify(std::vector<std::uint64_t> sessions, pb::FSMessage_Notification n) {
    stamp(n);
    for (auto s : sessions) server.PushNotificationTo(s, n);
  }

  // Carries the sequence as it stands, so a change that raises it must do so before calling this.
  pb::FSMessage_Notification change(const Coll& c, pb::FSMessage_Notification_Event event) const {
    pb::FSMessage_Notification n;
    n.set_collection_id(c.id);
    n.set_event(event);
    n.set_seq(c.seq);
    return n;
  }

  // Appends one record under the collection's current sequence, in place of the earlier records
  // of its id, and gives its change notification. Caller holds mu and has raised c.seq.
  template <typename T>
  pb::FSMessage_Notification append(Coll& c, const T& e, std::uint64_t subseq, pb::FSMessage_Notification_Event event,
                                    pb::FSMessage_Notification_Node node, bool byTestDriver) {
    // The earlier record has to leave the indexes under its old parent. When a file moves from
    // directory A to B, its old position is erased from A's children here and the new one is added
    // to B's below; skipping the erase would list the file in both. Only the log keeps the old
    // record, marked as superseded.
    if (auto was = c.newestItem.find(e.id()); was != c.newestItem.end()) {
      Item& old = c.items[was->second];
      old.superseded = true;
      c.childItems[itemParent(old)].erase(was->second);
      c.addedChildItems[itemParent(old)].erase(was->second);
      c.shapeItems.erase(was->second);
    }
    // The position is the size before the push. The reference to the old record is out of use by
    // now, which matters because the push may move the records to new memory.
    const std::size_t at = c.items.size();
    c.items.push_back(Item{{c.seq, subseq}, e, false});
    c.newestItem[e.id()] = at;
    c.childItems[e.parent_id()].insert(at);
    // A node-store commit passes false. Its erase above takes the replaced record out of this
    // index and nothing goes back in, so the entry stops counting as one added by a test.
    if (byTestDriver) c.addedChildItems[e.parent_id()].insert(at);
    // A deletion record updates the parent as well, so the way up through a deleted directory can
    // still be followed.
    if constexpr (std::is_same_v<T, pb::FSMessage_Dir>) c.dirParents[e.id()] = e.parent_id();
    // Positions rise with every append, so the ordered set yields directories and links in change
    // order.
    if constexpr (!std::is_same_v<T, pb::FSMessage_File>) c.shapeItems.insert(at);
    auto n = change(c, event);
    *n.mutable_node() = std::move(node);
    return n;
  }

  template <typename T>
  void add(const std::string& collID, const std::vector<T>& entries, pb::FSType type,
           const std::vector<std::string>& names = {}) {
    std::vector<pb::FSMessage_Notification> out;
    std::vector<std::uint64_t> sessions;
    {
      std::lock_guard lock(mu);
      // An unknown collection is ignored without an error.
      Coll* c = find(collID);
      if (!c) return;
      // One step for the whole call: with the sequence at 4, three entries become (5,0), (5,1) and
      // (5,2). An empty list raises it too.
      ++c->seq;
      std::uint64_t sub = 0;
      // Names pair with entries by index. Surplus names are ignored, and an entry without one
      // keeps whatever name its id had before.
      for (std::size_t i = 0; i < names.size() && i < entries.size(); ++i) c->names[entries[i].id()] = names[i];
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const T& e = entries[i];
        pb::FSMessage_Notification_Node node;
        node.set_id(e.id());
        node.set_parent_id(e.parent_id());
        node.set_version(e.version());
        node.set_type(type);
        // As the server's own notifications of a creation do, the entry's name comes along: a
        // client builds the new entry's path from it.
        if (i < names.size()) node.set_name(names[i]);
        out.push_back(append(*c, e, sub++, pb::FSMessage_Notification::CREATE, std::move(node), true));
      }
      sessions = audience(*c);
    }
    // One notification per entry, in log order, with the sequence they share.
    for (const auto& n : out) notify(sessions, n);
  }

  // ---- handlers ----

  FSMessage init(const RequestContext& ctx) {
    const auto& in = ctx.request.init();
    const std::string& id = ctx.request.collection_id();
    if (id.size() != 16) return StatusAnswer(pb::MALFORMED_REQUEST, "collection id must be 16 bytes");
    // The lock covers both the test for an existing id and the insertion at the end, so two
    // requests for one id cannot both succeed.
    std::lock_guard lock(mu);
    if (colls.contains(id)) return StatusAnswer(pb::CONFLICT, "collection exists");
    Coll c;
    c.id = id;
    c.owner = ctx.userID;
    c.protocol = in.protocol_version();
    // Has to come before the keys: registerRoleKey writes to the server's key directory at once,
    // while the collection itself is local until the end and simply vanishes on a refusal.
    if (c.protocol != 1 && c.protocol != 2) return StatusAnswer(pb::UNSUPPORTED_VERSION, "unsupported protocol version");
    for (const auto& k : in.keys()) {
      // The creator becomes the first holder of each role whose key the request brings, with the
      // wrapped key sealed for the user key version named in the envelope.
      registerRoleKey(c, k.role(), k.public_key());
      addRole(c, ctx.userID, k.role(), k.public_key().version(), k.wrapped_key(), ctx.envelope.user_key_version(),
              false, {});
    }
    auto& root = c.root;
    root.set_id(in.root_dir_id());
    root.set_version(in.root_dir_version());
    root.set_is_complete(in.is_complete());
    // The root's directory key and name belong to the role that reads: READER in protocol 1,
    // ACCESS in protocol 2. The loop above has filled newest; if the request brought no key for
    // that role, the version is 0.
    auto readerRole = c.protocol == 1 ? pb::READER : pb::ACCESS;
    root.mutable_wrapped_dir_key()->set_key_version(c.newest[readerRole]);
    root.mutable_wrapped_dir_key()->set_wrapped_key(in.wrapped_root_dir_key());
    root.mutable_versioned_name()->set_key_version(c.newest[readerRole]);
    root.mutable_versioned_name()->set_content(in.root_dir_name());
    c.attributes.set_protocol_version(c.protocol);
    if (c.protocol == 1) {
      *c.attributes.mutable_name() = root.versioned_name();
    } else {
      c.attributes.mutable_name()->set_key_version(c.newest[pb::ACCESS]);
      c.attributes.mutable_name()->set_content(in.name());
      // In protocol 2 the root is also the first ACL node and maintains itself. Later lookups
      // climb until they meet an ACL node, so this record is where they end at the latest. Its
      // directory key takes its version from the maintainer-scoped name, unlike the root info
      // above.
      pb::FSMessage_Dir node;
      node.set_id(in.root_dir_id());
      node.set_version(in.root_dir_version());
      node.set_is_root(true);
      node.set_maintainer_id(in.root_dir_id());
      *node.mutable_acl() = in.root_dir_grants();
      *node.mutable_maintainer_scoped_name() = in.maintainer_scoped_name();
      node.mutable_wrapped_dir_key()->set_key_version(in.maintainer_scoped_name().key_version());
      node.mutable_wrapped_dir_key()->set_wrapped_key(in.wrapped_root_dir_key());
      registerACLPermissions(c, node.id(), in.root_dir_permissions());
      c.aclNodes[node.id()] = node;
    }
    colls.emplace(id, std::move(c));
    return FSMessage{};
  }

  FSMessage defaultCollection(const RequestContext& ctx) {
    std::lock_guard lock(mu);
    FSMessage m;
    // A user without a default gets a successful answer with the field left unset, not an error.
    if (auto it = defaults.find(utf8::ToLower(ctx.userID)); it != defaults.end())
      m.set_default_collection_id(it->second);
    return m;
  }

  // Compares the sender with the user who created the collection, in addition to the OWNER
  // signature. Another holder of the OWNER role is therefore refused, because owner is set by init
  // and does not move with the role.
  FSMessage setDefault(const RequestContext& ctx) {
    std::lock_guard lock(mu);
    Coll* c = find(ctx.request.collection_id());
    if (!c) return StatusAnswer(pb::COLLECTION_NOT_FOUND, "no such collection");
    if (utf8::ToLower(c->owner) != utf8::ToLower(ctx.userID) || !signedAs(ctx, {pb::OWNER}))
      return StatusAnswer(pb::UNAUTHORIZED);
    defaults[utf8::ToLower(ctx.userID)] = c->id;
    return FSMessage{};
  }

  // Gives the default collection itself and the collections that its live links lead to. The
  // search goes one step deep: links inside a linked collection are not followed.
  std::set<std::string> linkedFromDefault(const std::string& user) {
    std::set<std::string> out;
    auto d = defaults.find(utf8::ToLower(user));
    if (d == defaults.end()) return out;
    out.insert(d->second);
    if (Coll* c = find(d->second))
      for (std::size_t index : c->shapeItems)
        if (auto* l = std::get_if<pb::FSMessage_Link>(&c->items[index].entry); l && !l->is_deleted())
          out.insert(l->linked_collection_id());
    return out;
  }

  FSMessage permissions(const RequestContext& ctx) {
    std::lock_guard lock(mu);
    FSMessage m;
    auto* p = m.mutable_permissions();
    p->set_user_key_version(ctx.envelope.user_key_version());
    // No set and an empty set mean different things. Without one nothing is filtered; an empty one
    // lets nothing through, so a user without a default collection who asks for linked collections
    // gets an answer without roles.
    std::optional<std::set<std::string>> only;
    if (ctx.request.linked_collections_only()) only = linkedFromDefault(ctx.userID);
    for (const auto& [id, c] : colls) {
      // An empty collection id counts as none and leaves the answer open to every collection in
      // which the user holds a role.
      if (ctx.request.has_collection_id() && !ctx.request.collection_id().empty() && id != ctx.request.collection_id())
        continue;
      if (only && !only->contains(id)) continue;
      for (std::size_t i = 0; i < c.roles.size(); ++i)
        if (utf8::ToLower(c.holders[i]) == utf8::ToLower(ctx.userID)) *p->add_roles() = c.roles[i];
    }
    return m;
  }

  // Needs two proofs: a signature that names the group, and a record that the sender belongs to
  // it. The answer lists the roles the group itself holds, not those of its members.
  FSMessage groupPermissions(const RequestContext& ctx) {
    const std::string& gid = ctx.request.group_id();
    bool signedByGroup = false;
    for (const auto& s : ctx.envelope.signatures()) signedByGroup |= s.group_id() == gid;
    std::lock_guard lock(mu);
    bool isMember = false;
    if (auto it = groupInfos.find(utf8::ToLower(ctx.userID)); it != groupInfos.end())
      for (const auto& g : it->second) isMember |= g.group_id() == gid;
    if (!signedByGroup || !isMember) return StatusAnswer(pb::UNAUTHORIZED, "not a member of the group");
    FSMessage m;
    for (const auto& [id, c] : colls)
      for (std::size_t i = 0; i < c.roles.size(); ++i)
        if (c.holders[i] == gid) *m.mutable_permissions()->add_roles() = c.roles[i];
    return m;
  }

  FSMessage groups(const RequestContext& ctx) {
    std::lock_guard lock(mu);
    FSMessage m;
    m.mutable_groups()->set_user_key_version(ctx.envelope.user_key_version());
    if (auto it = groupInfos.find(utf8::ToLower(ctx.userID)); it != groupInfos.end())
      for (const auto& g : it->second) *m.mutable_groups()->add_group_info() = g;
    return m;
  }

  FSMessage adminGroup(const RequestContext&) {
    std::lock_guard lock(mu);
    FSMessage m;
    if (admin) *m.mutable_admin_group_info() = *admin;
    return m;
  }

  // The signature must be by the very role whose history is asked for. An export request is no
  // exception here, since signedAs is called directly and not through access.
  FSMessage keyHistory(const RequestContext& ctx) {
    std::lock_guard lock(mu);
    int role = ctx.request.role();
    Coll* c = find(ctx.request.collection_id());
    if (!c) return StatusAnswer(pb::COLLECTION_NOT_FOUND, "no such collection");
    if (!reader(*c, ctx) || !signedAs(ctx, {role})) return StatusAnswer(pb::UNAUTHORIZED, "no access");
    FSMessage m;
    // The lookup creates an empty history for a role that was not rekeyed, so the answer is then
    // an empty list. Versions come out in rising order.
    for (const auto& [v, wrapped] : c->history[role]) {
      auto* e = m.add_key_history();
      e->set_version(v);
      e->set_wrapped_last_key(wrapped);
    }
    return m;
  }

  // Asks for two signatures on an ordinary request: the collection's ACCESS role, checked by
  // access, and the ACL role whose history is wanted, made for that very node. An export passes
  // the first check without a signature but still needs the second.
  FSMessage aclKeyHistory(const RequestContext& ctx) {
    const auto& req = ctx.request.acl_key_history();
    bool aclSigned = false;
    for (const auto& s : ctx.envelope.signatures())
      aclSigned |= s.has_acl_role() && s.acl_role() == req.acl_role() && s.maintainer_id() == req.acl_node_id();
    std::lock_guard lock(mu);
    auto a = access(ctx, {pb::ACCESS});
    if (auto* refused = std::get_if<FSMessage>(&a)) return *refused;
    if (!aclSigned) return StatusAnswer(pb::UNAUTHORIZED, "no acl role signature");
    Coll* c = std::get<Coll*>(a);
    FSMessage m;
    for (const auto& [v, wrapped] : c->aclHistory[{req.acl_node_id(), req.acl_role()}]) {
      auto* e = m.add_key_history();
      e->set_version(v);
      e->set_wrapped_last_key(wrapped);
    }
    return m;
  }

  FSMessage rootInfo(const RequestContext& ctx) {
    std::lock_guard lock(mu);
    auto a = access(ctx, {pb::READER});
    if (auto* refused = std::get_if<FSMessage>(&a)) return *refused;
    FSMessage m;
    *m.mutable_root_info() = std::get<Coll*>(a)->root;
    return m;
  }

  FSMessage aclTree(const RequestContext& ctx) {
    std::lock_guard lock(mu);
    auto a = access(ctx, {pb::ACCESS});
    if (auto* refused = std::get_if<FSMessage>(&a)) return *refused;
    // A user sees the nodes whose grants name them (and nodes without grants, as test drivers
    // put them); a node whose ACL parent the user cannot see stands at the top of their tree.
    const auto& nodes = std::get<Coll*>(a)->aclNodes;
    auto visible = [&](const pb::FSMessage_Dir& d) { return listUngrantedACLNodes || ShowsACLNode(d, ctx.userID); };
    // False for an id that is no ACL node, so ordinary directories, files and links stay in a
    // node's entries; only ACL nodes that the user may not see are taken out.
    auto hidden = [&](const std::string& id) {
      auto it = nodes.find(id);
      return it != nodes.end() && !visible(it->second);
    };
    FSMessage m;
    auto* tree = m.mutable_acl_tree();
    for (const auto& [id, node] : nodes) {
      if (!ctx.request.acl_tree().include_deleted() && node.is_deleted()) continue;
      if (!visible(node)) continue;
      // Works on the copy in the answer, so that the cuts below, made for this one user, leave the
      // stored node as it is.
      auto* d = tree->add_dirs();
      *d = node;
      if (node.has_acl_parent_id() && hidden(node.acl_parent_id())) {
        d->clear_parent_id();
        d->clear_acl_parent_id();
      }
      auto* entries = d->mutable_entries();
      // Runs backwards so that a deletion does not shift entries still to be checked.
      for (int i = entries->size(); i-- > 0;)
        if (hidden(entries->Get(i).id())) entries->DeleteSubrange(i, 1);
    }
    return m;
  }

  FSMessage getAttributes(const RequestContext& ctx) {
    std::lock_guard lock(mu);
    auto a = access(ctx, {pb::READER, pb::ACCESS});
    if (auto* refused = std::get_if<FSMessage>(&a)) return *refused;
    FSMessage m;
    *m.mutable_collection_attributes() = std::get<Coll*>(a)->attributes;
    return m;
  }

  FSMessage setAttributes(const RequestContext& ctx) {
    pb::FSMessage_Notification n;
    std::vector<std::uint64_t> sessions;
    {
      std::lock_guard lock(mu);
      Coll* c = find(ctx.request.collection_id());
      if (!c) return StatusAnswer(pb::COLLECTION_NOT_FOUND, "no such collection");
      // Protocol 1 asks for the WRITER role. In protocol 2 the writer key belongs to an ACL node,
      // and since the name is the collection's, the signature must be made for the root node. The
      // sender must be a member as well; the key alone is not enough.
      bool allowed = c->protocol == 1 ? signedAs(ctx, {pb::WRITER}) : false;
      if (c->protocol == 2)
        for (const auto& s : ctx.envelope.signatures())
          allowed |= s.has_acl_role() && s.acl_role() == pb::Node::WRITER && s.maintainer_id() == c->root.id();
      if (!member(*c, ctx.userID) || !allowed) return StatusAnswer(pb::UNAUTHORIZED, "no write access");
      *c->attributes.mutable_name() = ctx.request.collection_attributes().name();
      // Protocol 1 shows the name in two places, the attributes and the root info, and both must
      // change together. In protocol 2 the root info keeps its own sealed name.
      if (c->protocol == 1) *c->root.mutable_versioned_name() = ctx.request.collection_attributes().name();
      ++c->seq;
      n = change(*c, pb::FSMessage_Notification::COLLECTION_RENAME);
      *n.mutable_collection_rename()->mutable_new_name() = ctx.request.collection_attributes().name();
      // The device as its 16 bytes, as the server sends it.
      if (auto device = zx::collection::UUIDToID(ctx.deviceID))
        n.mutable_collection_rename()->set_last_modified_device_id(device->str());
      // In the entries' units (whole seconds), so that clients can set it against a link's.
      const auto at = time->now().time_since_epoch();
      // Remembered for page, which repeats the root's record to readers whose cursor is older than
      // this change. It must be read after the sequence was raised above.
      c->rootRenamedSeq = c->seq;
      c->rootLastUpdate = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(at).count());
      // The time is split over two fields: 12.345 seconds gives 12 here and 345 in the
      // milliseconds field.
      n.mutable_collection_rename()->set_last_update(c->rootLastUpdate);
      n.mutable_collection_rename()->set_last_update_msecs(
          static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(at).count() % 1000));
      sessions = audience(*c);
    }
    notify(sessions, n);
    return FSMessage{};
  }

  // Users by their e-mail id, groups (held by their 16-byte id) as UUID text.
  static std::string holderText(const std::string& holder) {
    // An e-mail id may happen to be 16 characters long; the test for '@' keeps it from being taken
    // for raw id bytes.
    if (holder.size() == 16 && holder.find('@') == std::string::npos)
      if (auto text = zx::collection::ByteToUUID(holder)) return *text;
    return holder;
  }

  FSMessage listUsers(const RequestContext& ctx) {
    std::lock_guard lock(mu);
    Coll* c = find(ctx.request.collection_id());
    if (!c) return StatusAnswer(pb::COLLECTION_NOT_FOUND, "no such collection");
    // Protocol 1 has a role of its own for listing users, while in protocol 2 the owner signs.
    int needed = c->protocol == 1 ? pb::ACL_VIEWER : pb::OWNER;
    if (!member(*c, ctx.userID) || !signedAs(ctx, {needed})) return StatusAnswer(pb::UNAUTHORIZED, "no access");
    // A key the role has been rekeyed away from no longer lists the users.
    for (const auto& s : ctx.envelope.signatures())
      if (s.has_collection_role() && s.collection_role() == needed && s.key_version() < c->newest[needed])
        return StatusAnswer(pb::UNAUTHORIZED, "signed with a superseded key");
    FSMessage m;
    // Gathers a holder's several role records into one row. The map keeps pointers into the
    // answer, which protobuf leaves valid while more users are added; a null pointer marks a
    // holder met for the first time. Key version and pending flag come from that first record, and
    // later ones add their roles.
    std::map<std::string, pb::FSMessage_User*> byHolder;
    for (std::size_t i = 0; i < c->roles.size(); ++i) {
      auto& u = byHolder[c->holders[i]];
      if (!u) {
        u = m.add_users();
        u->set_user_id(holderText(c->holders[i]));
        u->set_key_version(c->roles[i].user_key_version());
        if (c->pending.contains(utf8::ToLower(c->holders[i]))) u->set_pending(true);
      }
      u->add_roles(c->roles[i].role());
      if (c->roles[i].role() == pb::READER || c->roles[i].role() == pb::ACCESS) u->set_view_only(c->roles[i].view_only());
      if (c->roles[i].has_expiration_time()) u->set_expiration_time(c->roles[i].expiration_time());
    }
    // Grantees of the root's ACL node join the list. One who also holds a collection role under
    // the same id shares that row; the others get a row with ACL roles alone.
    if (auto root = c->aclNodes.find(c->root.id()); root != c->aclNodes.end())
      for (const auto& g : root->second.acl())
        for (const auto& e : g.grantees()) {
          auto& u = byHolder[e.user_id()];
          if (!u) {
            u = m.add_users();
            u->set_user_id(e.user_id());
          }
          u->add_acl_roles(g.role());
        }
    return m;
  }

  FSMessage rekey(const RequestContext& ctx) {
    std::vector<pb::FSMessage_Notification> out;
    std::vector<std::uint64_t> sessions;
    {
      std::lock_guard lock(mu);
      Coll* c = find(ctx.request.collection_id());
      if (!c) return StatusAnswer(pb::COLLECTION_NOT_FOUND, "no such collection");
      if (!member(*c, ctx.userID) || !signedAs(ctx, {pb::OWNER})) return StatusAnswer(pb::UNAUTHORIZED, "not the owner");
      const auto& roles = ctx.request.rekey().rekey_roles();
      // Checks the roles against their current versions before changing anything, so that a
      // mismatch leaves the collection as it was. With 3 as the newest key, 4 passes, while 3 and
      // 5 are refused; a role without a key so far must start at 1.
      for (const auto& r : roles)
        if (r.public_key().version() != c->newest[r.role()] + 1)
          return StatusAnswer(pb::VERSION_MISMATCH, "a rekeyed role must be one version above its current key");
      ++c->seq;
      for (const auto& r : roles) {
        registerRoleKey(*c, r.role(), r.public_key());
        // Filed under the new version: the entry for 4 holds the wrapped key that was in force
        // before it.
        c->history[r.role()][r.public_key().version()] = r.wrapped_last_key();
        // The old holders go before the request's lists are entered, so a user or group that the
        // request leaves out loses the role. That is how a rekey shuts someone out.
        dropRole(*c, r.role());
        for (const auto& u : r.user_acl())
          addRole(*c, u.user_id(), r.role(), r.public_key().version(), u.wrapped_key(), u.user_key_version(),
                  u.view_only(), {});
        for (const auto& g : r.group_acl())
          addRole(*c, g.group_id(), r.role(), r.public_key().version(), g.wrapped_key(), g.group_key_version(), false,
                  {});
        auto n = change(*c, pb::FSMessage_Notification::COLLECTION_KEY);
        n.mutable_key()->set_role(r.role());
        n.mutable_key()->set_version(r.public_key().version());
        out.push_back(std::move(n));
      }
      // Joins subscribers and holders without duplicates. Both are worked out after the roles were
      // replaced, so a user left with neither role nor grant hears of the rekey only through a
      // subscription to this very collection.
      std::set<std::uint64_t> all;
      for (auto session : audience(*c)) all.insert(session);
      for (auto session : holderSessions(*c)) all.insert(session);
      sessions.assign(all.begin(), all.end());
    }
    for (const auto& n : out) notify(sessions, n);
    return FSMessage{};
  }

  FSMessage upgrade(const RequestContext& ctx) {
    const auto& up = ctx.request.upgrade();
    std::lock_guard lock(mu);
    Coll* c = find(ctx.request.collection_id());
    if (!c) return StatusAnswer(pb::COLLECTION_NOT_FOUND, "no such collection");
    if (!member(*c, ctx.userID) || !signedAs(ctx, {pb::OWNER})) return StatusAnswer(pb::UNAUTHORIZED, "not the owner");
    // The checks down to the reader permissions below run before the first change, since nothing
    // after them is rolled back.
    if (c->protocol != 1 || up.to_version() != 2) return StatusAnswer(pb::UNSUPPORTED_VERSION, "only 1 to 2 is served");
    const auto& grant = up.access_grant();
    if (!grant.has_key() || !up.has_name() || !up.has_maintainer_scoped_name())
      return StatusAnswer(pb::MALFORMED_REQUEST, "an upgrade needs the access key and both sealed names");
    // The root node keeps the collection's reader keys, so the request must not name new ones.
    for (const auto& p : up.root_dir_permissions())
      if (p.role() == pb::Node::READER) return StatusAnswer(pb::MALFORMED_REQUEST, "the root node's reader keys carry over");
    // The reader keys carry on as the root node's reader keys.
    for (const auto& [v, k] : server.Keys().RoleKeys(c->id, pb::READER))
      server.Keys().AddACLKey(c->root.id(), pb::Node::READER, v, k);
    // Has to run before the loop below, which erases the READER history. Together with the keys
    // copied above, it lets readers open what older reader keys had sealed.
    c->aclHistory[{c->root.id(), pb::Node::READER}] = c->history[pb::READER];
    // These four end with protocol 1: their records, newest versions and histories go. OWNER is
    // not in the list and keeps its holders and keys.
    for (int role : {pb::READER, pb::WRITER, pb::SHARER, pb::ACL_VIEWER}) {
      dropRole(*c, role);
      c->newest.erase(role);
      c->history.erase(role);
    }
    registerRoleKey(*c, pb::ACCESS, grant.key());
    // The new role records are built from the grant, at the version of the key registered just
    // before. The request therefore decides who can get into the upgraded collection through a
    // role.
    for (const auto& u : grant.grant().users())
      for (const auto& ri : u.role_info())
        addRole(*c, u.user_id(), ri.role(), grant.key().version(), ri.wrapped_key(), u.key_version(), ri.view_only(),
                u.expiration_time());
    c->protocol = 2;
    c->attributes.set_protocol_version(2);
    *c->attributes.mutable_name() = up.name();
    // Builds the root's ACL node from what the collection already has. The wrapped directory key
    // is carried over as it is; it stays readable because the reader keys now belong to this node.
    pb::FSMessage_Dir node;
    node.set_id(c->root.id());
    node.set_version(c->root.version());
    node.set_is_root(true);
    node.set_maintainer_id(c->root.id());
    *node.mutable_acl() = up.root_dir_grants();
    *node.mutable_maintainer_scoped_name() = up.maintainer_scoped_name();
    *node.mutable_wrapped_dir_key() = c->root.wrapped_dir_key();
    registerACLPermissions(*c, node.id(), up.root_dir_permissions());
    c->aclNodes[node.id()] = node;
    // The sequence moves on, but this handler pushes no notification.
    ++c->seq;
    return FSMessage{};
  }

  // Whether an entry lies in the subtree of a directory (the directory itself included);
  // parent maps directory ids to their parents.
  static bool within(const DirParents& parent, const Item& it, const std::string& dirID) {
    // Climbs from the entry's parent towards the top. With file f in C, C in B and B in A, asking
    // for A passes C and B and then matches. The root usually has no entry in the parent map, so a
    // match is tested before the next lookup. The seen set ends the climb if parents form a loop.
    std::string at = itemID(it);
    std::set<std::string> seen;
    std::string p = itemParent(it);
    if (at == dirID) return true;
    while (!p.empty() && seen.insert(p).second) {
      if (p == dirID) return true;
      auto next = parent.find(p);
      if (next == parent.end()) return false;
      p = next->second;
    }
    return false;
  }

  // Protocol 2: the nearest ACL node at or above an entry (a directory's own when it is one), as
  // the tree stands now; parents maps directory ids to their parents.
  static std::string maintainerOf(const Coll& c, const DirParents& parents,
                                  const std::string& start) {
    // Climbs from start until it meets the root or an ACL node: for a directory C in B in A, with
    // A the nearest ACL node, it passes C and B and gives A. A broken chain or a loop of parents
    // ends in the root.
    std::set<std::string> seen;
    for (std::string at = start; !at.empty() && seen.insert(at).second;) {
      if (at == c.root.id() || c.aclNodes.contains(at)) return at;
      auto next = parents.find(at);
      if (next == parents.end()) break;
      at = next->second;
    }
    return c.root.id();
  }

  // A snapshot's view of a protocol-2 directory or file record that names no maintainer (as the
  // node store commits them): its current maintainer, and, unless it says which, its maintainer
  // (an ACL node's directory itself) as read-key node; a directory lists its live entries when
  // its record does not.
  // A directory record lists its live children, as the server's snapshots show them.
  void present(const Coll& c, const DirParents& parents, pb::FSMessage_Dir& d) const {
    // A record that brings entries of its own keeps them; the index fills in an empty list. Names
    // are added where one is stored for the id.
    if (auto kids = c.childItems.find(d.id()); d.entries_size() == 0 && kids != c.childItems.end())
      for (std::size_t index : kids->second) {
        const Item& it = c.items[index];
        if (itemDeleted(it)) continue;
        auto* e = d.add_entries();
        e->set_id(itemID(it));
        e->set_type(std::holds_alternative<pb::FSMessage_Dir>(it.entry)    ? pb::DIR
                    : std::holds_alternative<pb::FSMessage_File>(it.entry) ? pb::FILE
                                                                           : pb::LINK);
        if (auto n = c.names.find(itemID(it)); n != c.names.end()) e->set_name(n->second);
      }
    if (c.protocol != 2) return;
    // The order matters: the read-key node below falls back on the maintainer set here. An ACL
    // node is its own read-key node, other directories use their maintainer's.
    if (!d.has_maintainer_id()) d.set_maintainer_id(maintainerOf(c, parents, d.id()));
    if (!d.has_read_key_node_id()) d.set_read_key_node_id(c.aclNodes.contains(d.id()) ? d.id() : d.maintainer_id());
  }
  // The search starts at the parent, since a file is no directory and cannot be an ACL node
  // itself.
  void present(const Coll& c, const DirParents& parents, pb::FSMessage_File& f) const {
    if (c.protocol != 2) return;
    if (!f.has_maintainer_id()) f.set_maintainer_id(maintainerOf(c, parents, f.parent_id()));
    if (!f.has_read_key_node_id()) f.set_read_key_node_id(f.maintainer_id());
  }

  // The root's record as listings show it: its ACL node's record in protocol 2.
  pb::FSMessage_Dir rootDir(const Coll& c) const {
    pb::FSMessage_Dir root;
    // Without an ACL record, as in protocol 1, the listing is put together from the root info. In
    // either case the version and the sealed name below come from the root info, so they replace
    // what the ACL node's record may hold.
    if (auto node = c.aclNodes.find(c.root.id()); c.protocol == 2 && node != c.aclNodes.end()) {
      root = node->second;
      root.set_read_key_node_id(c.root.id());
    } else {
      root.set_id(c.root.id());
      *root.mutable_wrapped_dir_key() = c.root.wrapped_dir_key();
    }
    root.set_version(c.root.version());
    root.set_is_root(true);
    root.set_collection_id(c.id);
    // SetPlainRootName clears the sealed name; the listing then leaves the field unset.
    if (c.root.has_versioned_name()) *root.mutable_root_dir_name() = c.root.versioned_name();
    return root;
  }

  // The root is no item of the collection (unless a test stored its record as one, which then
  // is listed as any item is), yet a snapshot below it lists its record with its entries, as
  // one below any other directory does.
  void addRootDir(const Coll& c, const DirParents& parents, pb::FSMessage_Snapshot& snap) const {
    // A root found in the parent map was stored as an item and comes out with the other items;
    // adding it here would list it twice.
    if (parents.contains(c.root.id())) return;
    auto* root = snap.add_dirs();
    *root = rootDir(c);
    present(c, parents, *root);
  }

  // One page of entries after the cursor.
  pb::FSMessage_Snapshot page(const Coll& c, Key cursor, const FSRequest::Snapshot& opts, std::uint64_t limit) {
    // Walks the log from the cursor, filters it and fills the answer up to the limit, where 0
    // means no limit. The cursor is exclusive and is returned as the key of the last listed
    // record, so passing it back continues right after it.
    const DirParents& parents = c.dirParents;
    pb::FSMessage_Snapshot snap;
    snap.set_seq(c.seq);
    // The first page of a snapshot below the root brings the root's record. Later pages get it
    // through addDirsAbove.
    if (opts.has_dir_id() && opts.dir_id() == c.root.id() && cursor == Key{0, 0}) addRootDir(c, parents, snap);
    // For a rename at sequence 9, a cursor of (8,3) still gets the root's record, while (9,0) does
    // not, because the comparison is strict. Snapshots of a single directory are left out.
    if (c.rootRenamedSeq != 0 && Key{c.rootRenamedSeq, 0} > cursor && !opts.has_dir_id()) {
      auto* root = snap.add_dirs();
      root->set_id(c.root.id());
      root->set_version(c.root.version());
      root->set_is_root(true);
      *root->mutable_wrapped_dir_key() = c.root.wrapped_dir_key();
      *root->mutable_root_dir_name() = c.attributes.name();
      root->set_last_update(c.rootLastUpdate);
    }
    std::uint64_t n = 0;
    Key last = cursor;
    bool more = false;
    std::vector<std::string> changed;
    // The log is in change order: a page starts right after its cursor.
    auto from = std::partition_point(c.items.begin(), c.items.end(), [&](const Item& it) { return it.key <= cursor; });
    for (const auto& it : std::ranges::subrange(from, c.items.end())) {
      // Older records are passed over, except that a request for all file versions still gets the
      // superseded files. Superseded directories and links stay hidden in that case too.
      if (it.superseded && !(opts.all_file_versions() && std::holds_alternative<pb::FSMessage_File>(it.entry)))
        continue;
      if (itemDeleted(it) && !opts.include_deleted()) continue;
      if (opts.has_dir_id() && !within(parents, it, opts.dir_id())) continue;
      // Tested after the filters, so has_more means that another matching record exists: with a
      // limit of 2 and exactly two matches, the loop runs out and the flag stays false.
      if (limit != 0 && n == limit) {
        more = true;
        break;
      }
      ++n;
      // Follows the last record listed, not the last one looked at; a page without matches returns
      // the cursor it was given.
      last = it.key;
      changed.push_back(itemID(it));
      if (auto* d = std::get_if<pb::FSMessage_Dir>(&it.entry)) {
        auto* out = snap.add_dirs();
        *out = *d;
        present(c, parents, *out);
      }
      if (auto* l = std::get_if<pb::FSMessage_Link>(&it.entry)) *snap.add_links() = *l;
      if (auto* f = std::get_if<pb::FSMessage_File>(&it.entry)) {
        auto* out = snap.add_files();
        *out = *f;
        present(c, parents, *out);
        // Two ways to leave out a file's blocks. If the caller asked for it, they are cleared
        // without a mark; if there are too many, data_omitted tells the client to fetch them with
        // FETCH_FILE_BLOCKS. At the default limit a file of 100 blocks stays whole and one of 101
        // is cut.
        if (opts.omit_blocks()) {
          out->clear_data();
        } else if (static_cast<std::size_t>(f->data_size()) > inlineBlockLimit) {
          out->clear_data();
          out->set_data_omitted(true);
        }
      }
    }
    // Needs the complete list of changes on this page, so it runs after the loop. The first page
    // skips it, since it lists the directories from the start.
    if (opts.has_dir_id() && cursor != Key{0, 0}) addDirsAbove(c, parents, changed, opts.dir_id(), snap);
    snap.set_cursor_seq(last.first);
    snap.set_cursor_subseq(last.second);
    snap.set_has_more(more);
    return snap;
  }

  // A directory snapshot from a cursor: files carry no names, so the directories whose listings
  // name the changes come along, as they stand, from the snapshot's directory (always there) down
  // to each change.
  void addDirsAbove(const Coll& c, const DirParents& parents,
                    const std::vector<std::string>& changed, const std::string& top, pb::FSMessage_Snapshot& snap) {
    // Collects the directories between each change and top. For a file in A/B/C with A as top, the
    // climb notes C and B, stops at A, and all three are wanted.
    std::set<std::string> wanted{top};
    for (const auto& id : changed) {
      std::set<std::string> seen;
      const Item* item = newest(c, id);
      std::string at = item ? itemParent(*item) : std::string{};
      std::vector<std::string> way;
      while (!at.empty() && at != top && seen.insert(at).second) {
        way.push_back(at);
        auto next = parents.find(at);
        at = next == parents.end() ? std::string{} : next->second;
      }
      // The way counts only if the climb really arrived at top; one that broke off or ran in a
      // loop adds nothing.
      if (at == top) wanted.insert(way.begin(), way.end());
    }
    std::set<std::string> listed;
    for (const auto& d : snap.dirs()) listed.insert(d.id());
    for (const auto& id : wanted) {
      // Directories that changed themselves are on the page already and must not appear twice.
      if (listed.contains(id)) continue;
      // The root normally has no item to look up, so its record is made from the root info.
      if (id == c.root.id() && !parents.contains(id)) {
        addRootDir(c, parents, snap);
        continue;
      }
      const Item* item = newest(c, id);
      // Deleted directories and ids that are not directories are dropped; what remains is listed
      // as it stands now.
      if (!item || !std::holds_alternative<pb::FSMessage_Dir>(item->entry) || itemDeleted(*item)) continue;
      auto* out = snap.add_dirs();
      *out = std::get<pb::FSMessage_Dir>(item->entry);
      present(c, parents, *out);
    }
  }

  FSMessage snapshot(const RequestContext& ctx) {
    std::lock_guard lock(mu);
    auto a = access(ctx, {pb::READER, pb::ACCESS});
    if (auto* refused = std::get_if<FSMessage>(&a)) return *refused;
    const auto& opts = ctx.request.snapshot();
    FSMessage m;
    Coll& c = *std::get<Coll*>(a);
    *m.mutable_snapshot() = page(c, {ctx.request.seq(), opts.subseq()}, opts, opts.limit());
    // A protocol-1 collection's snapshot from the start holds the root's record with the root's
    // entries, as the server's does: without them a reader could name nothing at the top of the
    // collection. An export reads every collection whole, from its root, so its snapshots do too.
    if ((ctx.exportUsers || c.protocol == 1) && ctx.request.seq() == 0 && opts.subseq() == 0 && !opts.has_dir_id()) {
      // The page may already hold the root, put there because of a rename or because it was stored
      // as an item. If so, that record is completed in place and no second one is added.
      auto& dirs = *m.mutable_snapshot()->mutable_dirs();
      auto root = std::find_if(dirs.begin(), dirs.end(), [&](const pb::FSMessage_Dir& d) { return d.id() == c.root.id(); });
      if (root == dirs.end()) {
        *dirs.Add() = rootDir(c);
        // Adding puts the root at the end; the swap brings it to the front in exchange for the
        // first directory.
        dirs.SwapElements(0, dirs.size() - 1);
        root = dirs.begin();
      }
      // The empty parent map is enough here, because maintainerOf stops at the root before it
      // looks up a parent.
      present(c, {}, *root);
    }
    // Hands the request's own cursor back with more announced, so a client that simply loops would
    // make no progress. Tests use this to see how a client copes.
    if (stallSnapshotCursor) {
      m.mutable_snapshot()->set_cursor_seq(ctx.request.seq());
      m.mutable_snapshot()->set_cursor_subseq(opts.subseq());
      m.mutable_snapshot()->set_has_more(true);
    }
    return m;
  }

  FSMessage subscribe(const RequestContext& ctx) {
    std::lock_guard lock(mu);
    auto a = access(ctx, {pb::READER, pb::ACCESS});
    if (auto* refused = std::get_if<FSMessage>(&a)) return *refused;
    Coll* c = std::get<Coll*>(a);
    // Registered under the same lock that covers the first page. A change made afterwards finds
    // the session in the audience, and one made before is in the log the page reads, so none can
    // fall in between.
    subscribers[c->id].insert(ctx.session);
    const auto& opts = ctx.request.snapshot();
    FSMessage m;
    *m.mutable_snapshot() = page(*c, {ctx.request.seq(), opts.subseq()}, opts, subscribePageSize);
    return m;
  }

  // Checks no right and names no collection. audience decides at each change whether the stored
  // user is a member of the collection concerned.
  FSMessage subscribeAll(const RequestContext& ctx) {
    std::lock_guard lock(mu);
    allSubscribers[ctx.session] = ctx.userID;
    return FSMessage{};
  }

  FSMessage subscribeLogs(const RequestContext& ctx) {
    std::lock_guard lock(mu);
    auto a = access(ctx, {pb::LOG_VIEWER});
    if (auto* refused = std::get_if<FSMessage>(&a)) return *refused;
    logSubscribers[std::get<Coll*>(a)->id].insert(ctx.session);
    return FSMessage{};
  }

  FSMessage ack(const RequestContext& ctx) {
    std::lock_guard lock(mu);
    const auto& a = ctx.request.ack();
    auto& v = acks[{utf8::ToLower(ctx.userID), a.topic()}];
    // A late acknowledgement does not set the topic back: after 7, a 5 leaves 7 in place.
    v = std::max(v, a.seq());
    // The list of received acknowledgements keeps whether sequence and topic were present at all,
    // which the map above cannot tell from 0 and an empty topic.
    CollectionStore::AckSeen seen{ctx.userID, ctx.session, std::nullopt, std::nullopt};
    if (a.has_seq()) seen.seq = a.seq();
    if (a.has_topic()) seen.topic = a.topic();
    acksSeen.push_back(std::move(seen));
    return FSMessage{};
  }

  FSMessage readLog(const RequestContext& ctx) {
    const auto& rl = ctx.request.read_log();
    std::lock_guard lock(mu);
    // Holds pointers into the collections' logs, which is sound because mu is held until the
    // chosen entries are copied into the answer.
    std::vector<const pb::FSMessage_Logs_LogEntry*> found;
    // A list of collections, or no collection at all, selects the reading across collections. That
    // form filters by membership and silently skips what the user may not see; the single form
    // answers with a refusal.
    bool many = ctx.request.collection_ids_size() > 0 || !ctx.request.has_collection_id();
    if (!many) {
      auto a = access(ctx, {pb::LOG_VIEWER});
      if (auto* refused = std::get_if<FSMessage>(&a)) return *refused;
      for (const auto& e : std::get<Coll*>(a)->logs) found.push_back(&e);
    } else {
      for (const auto& id : ctx.request.collection_ids())
        if (Coll* c = find(id); c && member(*c, ctx.userID))
          for (const auto& e : c->logs) found.push_back(&e);
    }
    // Entries of different collections may share an idx, so the reading across collections orders
    // and bounds them by the global index.
    auto index = [&](const pb::FSMessage_Logs_LogEntry* e) { return many ? e->global_idx() : e->idx(); };
    std::uint64_t bound = many ? (ignoreLogGlobalIndex ? 0 : rl.to_global_index()) : rl.to_index();
    // The bound is exclusive and 0 means none: with 5, a descending read keeps 4 and below, an
    // ascending one 6 and above. The time limits are inclusive and compare text, so they work for
    // time stamps whose text order is their time order.
    std::erase_if(found, [&](const auto* e) {
      if (rl.notifications_only() && !e->user_notification()) return true;
      if (bound != 0 && (rl.desc() ? index(e) >= bound : index(e) <= bound)) return true;
      if (!rl.start_time().empty() && e->entry_ts() < rl.start_time()) return true;
      if (!rl.end_time().empty() && e->entry_ts() > rl.end_time()) return true;
      return false;
    });
    std::sort(found.begin(), found.end(), [&](const auto* a, const auto* b) {
      return rl.desc() ? index(a) > index(b) : index(a) < index(b);
    });
    FSMessage m;
    auto* logs = m.mutable_logs();
    // Counts the matches before the cut to the requested number, so a request for 0 entries learns
    // the total without receiving a row.
    logs->set_total_logs(found.size());
    for (std::size_t i = 0; i < found.size() && i < rl.entries(); ++i) *logs->add_log_entries() = *found[i];
    return m;
  }

  FSMessage listLinks(const RequestContext& ctx) {
    std::lock_guard lock(mu);
    auto a = access(ctx, {pb::READER});
    if (auto* refused = std::get_if<FSMessage>(&a)) return *refused;
    Coll* c = std::get<Coll*>(a);
    // Holds the newest directory records, deleted ones included, for the climb below. They lie in
    // the same index as the links, so one walk serves both.
    std::map<std::string, const pb::FSMessage_Dir*> dirs;
    std::vector<const pb::FSMessage_Link*> links;
    for (std::size_t index : c->shapeItems) {
      const auto& entry = c->items[index].entry;
      if (auto* d = std::get_if<pb::FSMessage_Dir>(&entry)) dirs[d->id()] = d;
      if (auto* l = std::get_if<pb::FSMessage_Link>(&entry); l && !l->is_deleted()) links.push_back(l);
    }
    FSMessage m;
    auto* view = m.mutable_link_view();
    // Here the request's seq is a position in the list of live links, not a change sequence.
    std::size_t from = ctx.request.seq();
    for (std::size_t i = from; i < links.size() && i < from + linkPageSize; ++i) {
      const auto* l = links[i];
      auto* e = view->add_links();
      e->set_id(l->id());
      e->set_linked_collection_id(l->linked_collection_id());
      if (auto nm = c->names.find(l->id()); nm != c->names.end()) e->set_name(nm->second);
      // The path runs from the root down to the folder that holds the link.
      std::vector<pb::FSMessage_Dir_PathNode> path;
      // Guards the climb against a loop of parents.
      std::set<std::string> seen;
      for (std::string p = l->parent_id(); !p.empty() && seen.insert(p).second;) {
        pb::FSMessage_Dir_PathNode node;
        node.set_id(p);
        auto d = dirs.find(p);
        if (d != dirs.end()) {
          node.set_version(d->second->version());
          *node.mutable_wrapped_dir_key() = d->second->wrapped_dir_key();
        }
        if (auto nm = c->names.find(p); nm != c->names.end()) node.set_name(nm->second);
        if (p == c->root.id()) {
          *node.mutable_wrapped_dir_key() = c->root.wrapped_dir_key();
          *node.mutable_root_dir_name() = c->root.versioned_name();
        }
        path.push_back(std::move(node));
        // Ends the path at the root, or at a directory with no record, which then stays in the
        // path with its id and, if known, its name.
        if (d == dirs.end() || p == c->root.id()) break;
        p = d->second->parent_id();
      }
      for (auto it = path.rbegin(); it != path.rend(); ++it) *e->add_path() = *it;
    }
    // With 2500 links and pages of 1000, the requests start at 0, 1000 and 2000; the last answers
    // no more and 2500 as the next position.
    bool more = from + linkPageSize < links.size();
    view->set_has_more(more);
    view->set_next_seq(more ? from + linkPageSize : links.size());
    // Repeats the position the client came with and announces more, the counterpart of the stalled
    // snapshot cursor.
    if (stallLinkPages) {
      view->set_has_more(true);
      view->set_next_seq(from);
    }
    return m;
  }

  FSMessage findLinks(const RequestContext& ctx) {
    std::lock_guard lock(mu);
    auto a = access(ctx, {pb::OWNER});
    if (auto* refused = std::get_if<FSMessage>(&a)) return *refused;
    FSMessage m;
    auto* out = m.mutable_links();
    const Coll& c = *std::get<Coll*>(a);
    // Deleted links are listed too, unlike in listLinks.
    for (std::size_t index : c.shapeItems)
      if (auto* l = std::get_if<pb::FSMessage_Link>(&c.items[index].entry);
          l && l->linked_collection_id() == ctx.request.find_links().linked_collection_id())
        *out->add_links() = *l;
    return m;
  }

  FSMessage syncRules(const RequestContext& ctx) {
    std::lock_guard lock(mu);
    auto a = access(ctx, {pb::READER, pb::ACCESS});
    if (auto* refused = std::get_if<FSMessage>(&a)) return *refused;
    FSMessage m;
    const auto& revisions = std::get<Coll*>(a)->syncRules[ctx.deviceID];
    // seq 0 asks for the newest revision, any other seq for the revision of that rev_id.
    std::uint64_t seq = ctx.request.seq();
    if (seq == 0) {
      // A device that has stored nothing yet gets revision 0 instead of an error; the ids of
      // stored revisions start at 1.
      if (!revisions.empty()) *m.mutable_sync_rules() = revisions.back();
      else m.mutable_sync_rules()->set_rev_id(0);
    } else if (seq <= revisions.size()) {
      *m.mutable_sync_rules() = revisions[seq - 1];
    } else {
      return StatusAnswer(pb::NOT_FOUND, "no such sync rules revision");
    }
    return m;
  }

  // Signed with the read keys, or not signed at all by a user who is accepting a share: such a
  // user must already hold a role in the collection.
  FSMessage setSyncRules(const RequestContext& ctx) {
    std::lock_guard lock(mu);
    Coll* c = find(ctx.request.collection_id());
    if (!c) return StatusAnswer(pb::COLLECTION_NOT_FOUND, "no such collection");
    // An unsigned request gets by on membership alone. Once there is any signature, one of them
    // must be by READER or ACCESS.
    bool signedAtAll = ctx.envelope.signatures_size() > 0;
    if (!member(*c, ctx.userID) || (signedAtAll && !signedAs(ctx, {pb::READER, pb::ACCESS})))
      return StatusAnswer(pb::UNAUTHORIZED, "no access");
    // A rule without a node, as a user accepting a share sends it, stands for the root.
    for (const auto& rule : ctx.request.sync_rules())
      if (!rule.node_id().empty() && rule.node_id().size() != 16)
        return StatusAnswer(pb::MALFORMED_REQUEST, "a sync rule names no node");
    // Each request is kept as a revision of its own and replaces the rules as a whole; nothing is
    // merged with the one before. The rev_id is the position plus one, which syncRules relies on
    // when it reads element seq - 1.
    auto& revisions = c->syncRules[ctx.deviceID];
    pb::FSMessage_SyncRules rev;
    rev.mutable_rules()->CopyFrom(ctx.request.sync_rules());
    rev.set_rev_id(revisions.size() + 1);
    revisions.push_back(std::move(rev));
    return FSMessage();
  }

  // ---- grants and shares ----

  // Every role key a GRANT hands over carries the sharer's signature of what was sealed for whom.
  bool grantSigned(const RequestContext& ctx, const Coll& c, const std::string& recipient, std::uint64_t recipientKeyVersion,
                   int role, std::uint64_t roleVersion, const std::string& wrapped, const std::string& signature) const {
    // Takes the sharer's key at the version the envelope names; an unknown version counts as a
    // failed signature. The statement is rebuilt from the values in the request, with the
    // collection id as UUID text, so it matches only if they are passed as the sharer signed them.
    auto key = server.Keys().UserKey(ctx.userID, ctx.envelope.user_key_version());
    if (!key) return false;
    const std::string text = zx::collection::GrantStatement(recipient, recipientKeyVersion,
                                                            *zx::collection::ByteToUUID(c.id), role, roleVersion, wrapped);
    return Verify(*key, text, signature);
  }

  // GRANT: SHARER signs in protocol 1, ACCESS in protocol 2; OWNER alone may grant LOG_VIEWER
  // to a group (the organisation's admins). Users who hold no role yet get a share to accept;
  // users who do, and groups, get the role records at once.
  FSMessage grant(const RequestContext& ctx) {
    const auto& g = ctx.request.grant();
    std::vector<std::pair<std::vector<std::uint64_t>, pb::FSMessage_Notification>> out;
    {
      std::lock_guard lock(mu);
      Coll* c = find(ctx.request.collection_id());
      if (!c) return StatusAnswer(pb::COLLECTION_NOT_FOUND, "no such collection");
      if (!member(*c, ctx.userID)) return StatusAnswer(pb::UNAUTHORIZED, "no access");
      // True for a request without users whose roles, at least one, are all LOG_VIEWER. This is
      // the case in which the owner's signature is enough.
      bool adminLogGrant = g.users_size() == 0 && g.roles_size() > 0;
      for (const auto& r : g.roles()) adminLogGrant &= r.role() == pb::LOG_VIEWER;
      const bool allowed = (c->protocol == 1 && signedAs(ctx, {pb::SHARER})) ||
                           (c->protocol == 2 && signedAs(ctx, {pb::ACCESS})) ||
                           (adminLogGrant && signedAs(ctx, {pb::OWNER}));
      if (!allowed) return StatusAnswer(pb::UNAUTHORIZED, "the grant is not signed by a role that may grant");
      std::map<int, std::uint64_t> versions;
      for (const auto& r : g.roles()) {
        if (r.role() == pb::VIEWER) return StatusAnswer(pb::MALFORMED_REQUEST, "VIEWER is granted as READER");
        // The role must have a key and the request must name its newest version; keys wrapped
        // before a rekey are refused. The accepted versions are collected for the steps below.
        auto newest = c->newest.find(r.role());
        if (newest == c->newest.end() || newest->second != r.version())
          return StatusAnswer(pb::VERSION_MISMATCH, "a granted role is not at its newest key");
        versions[r.role()] = r.version();
      }
      auto versionOf = [&](int role) -> std::optional<std::uint64_t> {
        auto it = versions.find(role);
        return it == versions.end() ? std::nullopt : std::optional(it->second);
      };
      // Both checking loops run to the end before the first record is written, so one bad
      // signature rejects the whole grant. A role missing from the request's role list has no
      // version and fails as well.
      for (const auto& u : g.users())
        for (const auto& ri : u.role_info()) {
          auto v = versionOf(ri.role());
          if (!v || !grantSigned(ctx, *c, u.user_id(), u.key_version(), ri.role(), *v, ri.wrapped_key(), ri.signature()))
            return StatusAnswer(pb::UNAUTHORIZED, "a role key's signature does not verify");
        }
      for (const auto& gr : g.groups()) {
        if (gr.group_id().size() != 16 || gr.role_info_size() != 1)
          return StatusAnswer(pb::MALFORMED_REQUEST, "one role per group record");
        const auto& ri = gr.role_info(0);
        auto v = versionOf(ri.role());
        if (!v || !grantSigned(ctx, *c, *zx::collection::ByteToUUID(gr.group_id()), gr.key_version(), ri.role(), *v,
                               ri.wrapped_key(), ri.signature()))
          return StatusAnswer(pb::UNAUTHORIZED, "a role key's signature does not verify");
      }
      for (const auto& u : g.users()) {
        // One role of any kind makes the user a holder. ACL grants and group roles do not count
        // here, so such a user gets a share to accept.
        const bool holder = std::any_of(c->holders.begin(), c->holders.end(), [&](const std::string& h) {
          return utf8::ToLower(h) == utf8::ToLower(u.user_id());
        });
        if (holder) {
          for (const auto& ri : u.role_info())
            addRole(*c, u.user_id(), ri.role(), versions[ri.role()], ri.wrapped_key(), u.key_version(), ri.view_only(),
                    u.expiration_time());
          out.emplace_back(server.SessionsOf(u.user_id()), change(*c, pb::FSMessage_Notification::PERMISSIONS));
          continue;
        }
        // Keeps the offer in two forms: the share as the user sees it, with a hash in place of
        // each wrapped key, and the full role records, which handleShare enters once the user
        // accepts.
        PendingShare p;
        p.userID = utf8::ToLower(u.user_id());
        auto& share = p.share;
        // Made from the request, so that a replay of it makes the same share.
        share.set_id(digest::sha256(ctx.envelope.request_id() + c->id + p.userID).substr(0, 16));
        share.set_collection_id(c->id);
        share.set_enc_collection_name(u.enc_collection_name());
        share.set_user_key_version(u.key_version());
        share.set_sharer_id(ctx.userID);
        share.set_sharer_key_version(ctx.envelope.user_key_version());
        if (u.has_expiration_time()) share.set_expiration_time(u.expiration_time());
        for (const auto& ri : u.role_info()) {
          auto* r = share.add_roles();
          r->set_role(ri.role());
          r->set_version(versions[ri.role()]);
          r->set_wrapped_key_hash(digest::sha256(ri.wrapped_key()));
          r->set_signature(ri.signature());
          r->set_view_only(ri.view_only());
          pb::FSMessage_Role record;
          record.set_role(ri.role());
          record.set_version(versions[ri.role()]);
          record.set_wrapped_key(ri.wrapped_key());
          record.set_user_key_version(u.key_version());
          record.set_view_only(ri.view_only());
          if (u.has_expiration_time()) record.set_expiration_time(u.expiration_time());
          p.roles.push_back(std::move(record));
        }
        auto n = change(*c, pb::FSMessage_Notification::SHARE);
        out.emplace_back(server.SessionsOf(u.user_id()), n);
        // Since the id repeats for a repeated request, the replay overwrites the entry and the
        // user does not see a second offer.
        shares[share.id()] = std::move(p);
      }
      for (const auto& gr : g.groups()) {
        const auto& ri = gr.role_info(0);
        addRole(*c, gr.group_id(), ri.role(), versions[ri.role()], ri.wrapped_key(), gr.key_version(), false, {});
      }
      // Sent once, after the groups are entered, so that members of a group that has just become a
      // holder are reached too.
      if (g.groups_size() > 0) out.emplace_back(holderSessions(*c), change(*c, pb::FSMessage_Notification::GRANT));
    }
    for (auto& [sessions, n] : out) notify(sessions, n);
    return FSMessage{};
  }

  FSMessage fetchShares(const RequestContext& ctx) {
    std::lock_guard lock(mu);
    FSMessage m;
    for (const auto& [id, p] : shares)
      if (p.userID == utf8::ToLower(ctx.userID)) *m.add_shares() = p.share;
    return m;
  }

  // An accepted share becomes the user's role records; a refused one is dropped.
  FSMessage handleShare(const RequestContext& ctx) {
    std::vector<std::uint64_t> sessions;
    pb::FSMessage_Notification n;
    {
      std::lock_guard lock(mu);
      auto it = shares.find(ctx.request.id());
      // A share meant for another user gets the same answer as one that does not exist.
      if (it == shares.end() || it->second.userID != utf8::ToLower(ctx.userID))
        return StatusAnswer(pb::NOT_FOUND, "no such share");
      Coll* c = find(it->second.share.collection_id());
      if (c && ctx.request.accept()) {
        for (const auto& r : it->second.roles)
          addRole(*c, ctx.userID, r.role(), r.version(), r.wrapped_key(), r.user_key_version(), r.view_only(),
                  r.expiration_time());
        n = change(*c, pb::FSMessage_Notification::HANDLE_SHARE);
        // The sharer is told of an acceptance. The sessions are fetched before the erase below,
        // which ends the life of the share they are read from.
        sessions = server.SessionsOf(it->second.share.sharer_id());
      }
      // The offer is gone after any answer: accepted, refused, or aimed at a collection that is no
      // longer found. A second answer gets NOT_FOUND.
      shares.erase(it);
    }
    if (!sessions.empty()) notify(sessions, n);
    return FSMessage{};
  }

  // ---- organisation reports of export runs: pages of `paging.limit` rows from `paging.offset` ----

  // The page's rows of an ordered list, with has_more and next_seq set on the answer.
  template <typename Row>
  static std::vector<Row> reportPage(const RequestContext& ctx, std::vector<Row> rows, FSMessage& m) {
    // An offset past the end is cut to the row count and gives an empty page. With 250 rows,
    // offset 200 and no limit given, the page size is 100 and the end 250, so has_more is false
    // and next_seq is 250.
    const std::uint64_t offset = std::min<std::uint64_t>(ctx.request.paging().offset(), rows.size());
    const std::uint64_t limit = ctx.request.paging().limit() == 0 ? 100 : ctx.request.paging().limit();
    const std::uint64_t end = std::min<std::uint64_t>(offset + limit, rows.size());
    m.set_has_more(end < rows.size());
    m.set_next_seq(end);
    return {rows.begin() + static_cast<std::ptrdiff_t>(offset), rows.begin() + static_cast<std::ptrdiff_t>(end)};
  }

  // Callers run this first: besides refusing ordinary requests, it ensures that exportUsers is set
  // before they dereference it.
  static std::optional<FSMessage> reportRefusal(const RequestContext& ctx) {
    if (!ctx.exportUsers || ctx.request.has_for_user())
      return StatusAnswer(pb::UNAUTHORIZED, "reports are for an export's administrator");
    return std::nullopt;
  }

  // The ACL roles each grantee of a node holds, by lower-cased user id.
  static std::map<std::string, std::vector<pb::Node_ACLRole>> aclGrantees(const pb::FSMessage_Dir& node) {
    // Grants marked as deleted are left out. A user named in several grants of the node collects
    // their roles in one list.
    std::map<std::string, std::vector<pb::Node_ACLRole>> out;
    for (const auto& g : node.acl())
      if (!g.is_deleted())
        for (const auto& e : g.grantees()) out[utf8::ToLower(e.user_id())].push_back(g.role());
    return out;
  }

  // The reports still carry the name in the field the schema marks deprecated.
  template <class Entry>
  static void setReportName(Entry& entry, const std::string& sealed) {
    // Leaves the field unset when no report name was given, so it differs from a name that is
    // present but empty.
    if (sealed.empty()) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    entry.set_enc_collection_name(sealed);
#pragma GCC diagnostic pop
  }

  // BULK_PERMISSIONS: one row per user of the export's organisation, with the user's collection
  // roles and ACL-node roles.
  FSMessage bulkPermissions(const RequestContext& ctx) {
    if (auto refused = reportRefusal(ctx)) return *refused;
    std::lock_guard lock(mu);
    FSMessage m;
    std::vector<std::string> users(ctx.exportUsers->begin(), ctx.exportUsers->end());
    // Paging counts users. Both row kinds are added for each of them, even if a row stays without
    // roles.
    for (const auto& user : reportPage(ctx, users, m)) {
      auto* up = m.add_user_permissions();
      up->set_user_id(user);
      auto* ap = m.add_acl_user_permissions();
      ap->set_user_id(user);
      for (const auto& [id, c] : colls) {
        pb::FSMessage_UserPermissions_UserPermissionInfo info;
        // Folds the user's records in this collection into one row: view-only sticks once a record
        // has it, while key version and expiration come from the last record that sets them. Users
        // are compared as they come, against lower-cased holders, so the export's ids have to be
        // lower-case.
        for (std::size_t i = 0; i < c.roles.size(); ++i)
          if (utf8::ToLower(c.holders[i]) == user) {
            info.add_roles(c.roles[i].role());
            info.set_view_only(info.view_only() || c.roles[i].view_only());
            info.set_key_version(c.roles[i].version());
            if (c.roles[i].has_expiration_time()) info.set_expiration_time(c.roles[i].expiration_time());
          }
        if (info.roles_size() > 0) {
          info.set_collection_id(id);
          info.set_pending(c.pending.contains(user));
          setReportName(info, c.reportName);
          *up->add_user_permission_info() = std::move(info);
        }
        for (const auto& [nodeID, node] : c.aclNodes) {
          auto grantees = aclGrantees(node);
          auto it = grantees.find(user);
          if (it == grantees.end()) continue;
          auto* a = ap->add_acl_user_permission_info();
          a->set_collection_id(id);
          a->set_acl_node_id(nodeID);
          for (auto r : it->second) a->add_acl_roles(r);
        }
      }
    }
    return m;
  }

  // ACL_REPORT: one row per collection that a user of the export's organisation holds, with its
  // holders' roles and the grantees of its ACL nodes.
  FSMessage aclReport(const RequestContext& ctx) {
    if (auto refused = reportRefusal(ctx)) return *refused;
    std::lock_guard lock(mu);
    FSMessage m;
    // Paging counts collections. The rows of a collection's ACL nodes come along with it and are
    // not counted.
    std::vector<const Coll*> held;
    for (const auto& [id, c] : colls)
      if (reader(c, ctx)) held.push_back(&c);
    for (const Coll* c : reportPage(ctx, held, m)) {
      auto* op = m.add_org_permissions();
      op->set_collection_id(c->id);
      setReportName(*op, c->reportName);
      // Merges records whose holders differ only in case. The users are built here as values and
      // moved into the answer when they are complete.
      std::map<std::string, pb::FSMessage_User> byHolder;
      for (std::size_t i = 0; i < c->roles.size(); ++i) {
        auto& u = byHolder[utf8::ToLower(c->holders[i])];
        u.set_user_id(c->holders[i]);
        u.add_roles(c->roles[i].role());
        u.set_key_version(c->roles[i].version());
        u.set_view_only(u.view_only() || c->roles[i].view_only());
        u.set_pending(c->pending.contains(utf8::ToLower(c->holders[i])));
        if (c->roles[i].has_expiration_time()) u.set_expiration_time(c->roles[i].expiration_time());
      }
      for (auto& [holder, u] : byHolder) *op->add_users() = std::move(u);
      for (const auto& [nodeID, node] : c->aclNodes) {
        auto* np = m.add_acl_node_permissions();
        np->set_collection_id(c->id);
        np->set_acl_node_id(nodeID);
        for (const auto& [user, roles] : aclGrantees(node)) {
          auto* u = np->add_users();
          u->set_user_id(user);
          for (auto r : roles) u->add_acl_roles(r);
        }
      }
    }
    return m;
  }

  FSMessage fetchFileBlocks(const RequestContext& ctx) {
    std::lock_guard lock(mu);
    auto a = access(ctx, {pb::READER, pb::ACCESS});
    if (auto* refused = std::get_if<FSMessage>(&a)) return *refused;
    const Item* item = newest(*std::get<Coll*>(a), ctx.request.id());
    // Null both for an unknown id and for one that belongs to a directory or link, so these get
    // the same NOT_FOUND.
    const pb::FSMessage_File* file = item ? std::get_if<pb::FSMessage_File>(&item->entry) : nullptr;
    if (!file) return StatusAnswer(pb::NOT_FOUND, "no such file");
    const auto& fb = ctx.request.fetch_file_blocks();
    std::uint64_t limit = fb.limit() == 0 ? 100 : fb.limit();
    FSMessage m;
    auto* out = m.mutable_file_blocks();
    std::uint64_t total = static_cast<std::uint64_t>(file->data_size());
    // For a file of 250 blocks, offset 200 and no limit, this gives blocks 200 to 249 and has_more
    // is false. An offset past the end gives an empty list.
    for (std::uint64_t i = fb.offset(); i < total && i < fb.offset() + limit; ++i)
      *out->add_blocks() = file->data(static_cast<int>(i));
    out->set_has_more(fb.offset() + limit < total);
    return m;
  }
};

// Registers the handlers by method number. The lambdas copy the raw Impl pointer and the member
// pointer, because the helper that makes them is gone when the constructor ends. The server
// therefore must not dispatch to them after the store is destroyed.
CollectionStore::CollectionStore(CollectionServer& server) : impl_(std::make_unique<Impl>(server)) {
  auto* s = impl_.get();
  auto on = [&](int method, FSMessage (Impl::*fn)(const RequestContext&)) {
    server.Handle(method, [s, fn](const RequestContext& ctx) { return (s->*fn)(ctx); });
  };
  on(pb::INIT, &Impl::init);
  on(pb::DEFAULT_COLLECTION_ID, &Impl::defaultCollection);
  on(pb::SET_DEFAULT_COLLECTION_ID, &Impl::setDefault);
  on(pb::PERMISSIONS, &Impl::permissions);
  on(pb::GROUP_PERMISSIONS, &Impl::groupPermissions);
  on(pb::GROUPS, &Impl::groups);
  on(pb::ADMIN_GROUP_INFO, &Impl::adminGroup);
  on(pb::GRANT, &Impl::grant);
  on(pb::FETCH_SHARES, &Impl::fetchShares);
  on(pb::HANDLE_SHARE, &Impl::handleShare);
  on(pb::KEY_HISTORY, &Impl::keyHistory);
  on(pb::ACL_KEY_HISTORY, &Impl::aclKeyHistory);
  on(pb::ROOT_INFO, &Impl::rootInfo);
  on(pb::ACL_TREE, &Impl::aclTree);
  on(pb::GET_COLLECTION_ATTRIBUTES, &Impl::getAttributes);
  on(pb::SET_COLLECTION_ATTRIBUTES, &Impl::setAttributes);
  on(pb::LIST_USERS, &Impl::listUsers);
  on(pb::REKEY, &Impl::rekey);
  on(pb::UPGRADE_COLLECTION, &Impl::upgrade);
  on(pb::SNAPSHOT, &Impl::snapshot);
  on(pb::SUBSCRIBE, &Impl::subscribe);
  on(pb::SUBSCRIBE_ALL, &Impl::subscribeAll);
  on(pb::SUBSCRIBE_LOGS, &Impl::subscribeLogs);
  on(pb::ACK, &Impl::ack);
  on(pb::READ_LOG, &Impl::readLog);
  on(pb::LIST_LINKS, &Impl::listLinks);
  on(pb::SYNC_RULES, &Impl::syncRules);
  on(pb::SET_SYNC_RULES, &Impl::setSyncRules);
  on(pb::FIND_LINKS, &Impl::findLinks);
  on(pb::FETCH_FILE_BLOCKS, &Impl::fetchFileBlocks);
  on(pb::BULK_PERMISSIONS, &Impl::bulkPermissions);
  on(pb::ACL_REPORT, &Impl::aclReport);
}

// Defined here, where Impl is a complete type; the unique_ptr could not destroy it from the
// header.
CollectionStore::~CollectionStore() = default;

void CollectionStore::AddDirs(const std::string& collID, const std::vector<pb::FSMessage_Dir>& dirs,
                              const std::vector<std::string>& names) {
  impl_->add(collID, dirs, pb::DIR, names);
}
// The node store's way into the log: one entry, with a sequence of its own and subseq 0, and an
// event and node chosen by the caller. The entry is not counted as added by a test. Gives the new
// sequence, or nothing for an unknown collection.
std::optional<std::uint64_t> CollectionStore::Commit(const std::string& collID, const CollectionViewItem& change,
                                                    const std::string& name, int event,
                                                    const pb::FSMessage_Notification_Node& node) {
  pb::FSMessage_Notification n;
  std::vector<std::uint64_t> sessions;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(impl_->mu);
    Coll* c = impl_->find(collID);
    if (!c) return std::nullopt;
    seq = ++c->seq;
    // The name is replaced on each commit, also by an empty one. It is written under the same lock
    // as the record, so a reader sees both or neither.
    std::visit([&](const auto& e) { c->names[e.id()] = name; }, change.entry);
    n = std::visit(
        [&](const auto& e) {
          return impl_->append(*c, e, 0, static_cast<pb::FSMessage_Notification_Event>(event), node, false);
        },
        change.entry);
    sessions = impl_->audience(*c);
  }
  impl_->notify(sessions, n);
  return seq;
}

// Passes no names, so these notifications carry none; a directory's entries show names for files
// only if one was stored for the id.
void CollectionStore::AddFiles(const std::string& collID, const std::vector<pb::FSMessage_File>& files) {
  impl_->add(collID, files, pb::FILE);
}
void CollectionStore::AddLinks(const std::string& collID, const std::vector<pb::FSMessage_Link>& links,
                               const std::vector<std::string>& names) {
  impl_->add(collID, links, pb::LINK, names);
}

void CollectionStore::PutACLNode(const std::string& collID, const pb::FSMessage_Dir& node,
                                 const std::vector<pb::Node_Permission>& permissions) {
  std::lock_guard lock(impl_->mu);
  Coll* c = impl_->find(collID);
  if (!c) return;
  // Replaces a node of the same id. ACL nodes live beside the change log, so this raises no
  // sequence and notifies nobody.
  c->aclNodes[node.id()] = node;
  impl_->registerACLPermissions(*c, node.id(), permissions);
}

bool CollectionStore::UpdateACLNode(const std::string& collID, const std::string& nodeID,
                                    const std::function<void(pb::FSMessage_Dir&)>& change) {
  std::lock_guard lock(impl_->mu);
  Coll* c = impl_->find(collID);
  if (!c) return false;
  auto node = c->aclNodes.find(nodeID);
  if (node == c->aclNodes.end()) return false;
  // Runs under mu, so the function must not call back into this store. It edits the stored node
  // directly, and the map key does not follow a change of the node's id.
  change(node->second);
  return true;
}

void CollectionStore::DropACLNode(const std::string& collID, const std::string& nodeID) {
  std::lock_guard lock(impl_->mu);
  // The node's keys and key history stay. Entries whose records name no maintainer are from now on
  // shown under the next ACL node above them.
  if (Coll* c = impl_->find(collID)) c->aclNodes.erase(nodeID);
}

void CollectionStore::AddLog(const std::string& collID, pb::FSMessage_Logs_LogEntry entry) {
  pb::FSMessage_Notification n;
  std::vector<std::uint64_t> sessions;
  {
    std::lock_guard lock(impl_->mu);
    Coll* c = impl_->find(collID);
    if (!c) return;
    entry.set_collection_id(collID);
    // Entries are numbered from 1 within their collection and once more across the store: the
    // first entry of a second collection, after three in the first, gets idx 1 and global index 4.
    // The bounds in readLog rely on neither being 0.
    entry.set_idx(c->logs.size() + 1);
    entry.set_global_idx(++impl_->globalLogIdx);
    c->logs.push_back(entry);
    n.set_collection_id(collID);
    n.set_event(pb::FSMessage_Notification::LOG_ENTRY);
    *n.mutable_log_entry() = entry;
    if (auto it = impl_->logSubscribers.find(collID); it != impl_->logSubscribers.end())
      sessions.assign(it->second.begin(), it->second.end());
  }
  impl_->notify(sessions, n);
}

void CollectionStore::AddGroupMember(const std::string& groupID, std::uint64_t groupKeyVersion,
                                     const std::string& userID, const std::string& wrappedKey,
                                     std::uint64_t userKeyVersion) {
  std::lock_guard lock(impl_->mu);
  pb::FSMessage_GroupInfo g;
  g.set_group_id(groupID);
  g.set_version(groupKeyVersion);
  g.set_wrapped_key(wrappedKey);
  g.set_user_key_version(userKeyVersion);
  // Appends, so a further call for the same group adds a record, for example at another key
  // version, and leaves the earlier one in the user's list.
  impl_->groupInfos[utf8::ToLower(userID)].push_back(g);
}

void CollectionStore::SetAdminGroup(const std::string& groupID, const pb::FSMessage_PublicKey& key) {
  std::lock_guard lock(impl_->mu);
  pb::FSMessage_AdminGroupInfo a;
  a.set_group_id(groupID);
  *a.mutable_group_key() = key;
  impl_->admin = a;
}

void CollectionStore::SetPlainRootName(const std::string& collID, const std::string& name) {
  std::lock_guard lock(impl_->mu);
  if (Coll* c = impl_->find(collID)) {
    // The sealed name goes, so that clients find just the plain one.
    c->root.clear_versioned_name();
    // The older, unencrypted form of the name is still what some servers send.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    c->root.set_name(name);
#pragma GCC diagnostic pop
  }
}

void CollectionStore::RevokeUser(const std::string& collID, const std::string& userID) {
  pb::FSMessage_Notification n;
  std::vector<std::uint64_t> sessions;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->revokeUser(collID, userID)) return;
    Coll* c = impl_->find(collID);
    ++c->seq;
    n = impl_->change(*c, pb::FSMessage_Notification::UNSHARE);
    n.set_user_id(userID);
    // Addressed to the collection's own subscribers. The revoked user's sessions can be among
    // them, as revoking leaves subscriptions in place, while a check of membership would no longer
    // find that user.
    if (auto it = impl_->subscribers.find(collID); it != impl_->subscribers.end())
      sessions.assign(it->second.begin(), it->second.end());
  }
  impl_->notify(sessions, n);
}

std::size_t CollectionStore::NotifySubscribers(const std::string& collID, const pb::FSMessage_Notification& n) {
  std::vector<std::uint64_t> sessions;
  {
    std::lock_guard lock(impl_->mu);
    if (auto it = impl_->subscribers.find(collID); it != impl_->subscribers.end())
      sessions.assign(it->second.begin(), it->second.end());
  }
  impl_->notify(sessions, n);
  // The number of sessions addressed, whether or not a push reached them.
  return sessions.size();
}

bool CollectionStore::Impl::revokeUser(const std::string& collID, const std::string& userID) {
  Coll* c = find(collID);
  if (!c) return false;
  for (std::size_t i = c->roles.size(); i-- > 0;)
    if (utf8::ToLower(c->holders[i]) == utf8::ToLower(userID)) {
      c->roles.erase(c->roles.begin() + static_cast<std::ptrdiff_t>(i));
      c->holders.erase(c->holders.begin() + static_cast<std::ptrdiff_t>(i));
    }
  // Takes the user out of the ACL grants but leaves an emptied grant standing. That matters to
  // ShowsACLNode, which shows a node without grants to everyone: a node whose last grantee was
  // revoked stays hidden.
  for (auto& [id, node] : c->aclNodes)
    for (auto& g : *node.mutable_acl()) {
      auto* gs = g.mutable_grantees();
      for (int i = gs->size(); i-- > 0;)
        if (utf8::ToLower(gs->Get(i).user_id()) == utf8::ToLower(userID)) gs->DeleteSubrange(i, 1);
    }
  return true;
}

// Removes one role quietly: other roles and ACL grants stay, the sequence does not move and nobody
// is notified.
void CollectionStore::DropUserRole(const std::string& collID, const std::string& userID, int role) {
  std::lock_guard lock(impl_->mu);
  Coll* c = impl_->find(collID);
  if (!c) return;
  for (std::size_t i = c->roles.size(); i-- > 0;)
    if (utf8::ToLower(c->holders[i]) == utf8::ToLower(userID) && c->roles[i].role() == role) {
      c->roles.erase(c->roles.begin() + static_cast<std::ptrdiff_t>(i));
      c->holders.erase(c->holders.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

void CollectionStore::SetViewOnly(const std::string& collID, const std::string& holder, bool viewOnly) {
  pb::FSMessage_Notification n;
  std::vector<std::uint64_t> sessions;
  {
    std::lock_guard lock(impl_->mu);
    Coll* c = impl_->find(collID);
    if (!c) return;
    // The flag belongs to the roles that read, READER and ACCESS; other records of the holder stay
    // as they are. The notification goes out even if none matched.
    for (std::size_t i = 0; i < c->roles.size(); ++i)
      if (utf8::ToLower(c->holders[i]) == utf8::ToLower(holder) &&
          (c->roles[i].role() == pb::READER || c->roles[i].role() == pb::ACCESS))
        c->roles[i].set_view_only(viewOnly);
    n = impl_->change(*c, pb::FSMessage_Notification::PERMISSIONS);
    for (auto s : impl_->server.SessionsOf(holder)) sessions.push_back(s);
  }
  impl_->notify(sessions, n);
}

void CollectionStore::SetSharePending(const std::string& collID, const std::string& userID, bool pending) {
  std::lock_guard lock(impl_->mu);
  Coll* c = impl_->find(collID);
  if (!c) return;
  if (pending)
    c->pending.insert(utf8::ToLower(userID));
  else
    c->pending.erase(utf8::ToLower(userID));
}

void CollectionStore::SetReportCollectionName(const std::string& collID, const std::string& sealedName) {
  std::lock_guard lock(impl_->mu);
  if (Coll* c = impl_->find(collID)) c->reportName = sealedName;
}

// Addresses the all-collection sessions of one user, without asking about membership in the
// collection the notification may name.
std::size_t CollectionStore::NotifyAllSubscribers(const std::string& userID, const pb::FSMessage_Notification& n) {
  std::vector<std::uint64_t> sessions;
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& [session, user] : impl_->allSubscribers)
      if (utf8::ToLower(user) == utf8::ToLower(userID)) sessions.push_back(session);
  }
  impl_->notify(sessions, n);
  return sessions.size();
}

std::size_t CollectionStore::AllSubscriptionsOf(const std::string& userID) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<std::size_t>(std::count_if(impl_->allSubscribers.begin(), impl_->allSubscribers.end(), [&](const auto& s) {
    return utf8::ToLower(s.second) == utf8::ToLower(userID);
  }));
}

bool CollectionStore::PushGroupPermissions(std::uint64_t session, const std::string& groupID, std::uint64_t seq) {
  pb::FSMessage_Notification n;
  n.set_event(pb::FSMessage_Notification::GROUP_PERMISSIONS);
  n.set_seq(seq);
  if (!groupID.empty()) n.mutable_group_permission()->set_group_id(groupID);
  // Stamped here because the push goes straight to one session and does not pass through notify.
  // No lock is needed, since nothing guarded by mu is read.
  Impl::stamp(n);
  return impl_->server.PushNotificationTo(session, n);
}

bool CollectionStore::PushLogEntry(std::uint64_t session, std::uint64_t seq) {
  pb::FSMessage_Notification n;
  n.set_event(pb::FSMessage_Notification::LOG_ENTRY);
  n.set_seq(seq);
  Impl::stamp(n);
  return impl_->server.PushNotificationTo(session, n);
}

void CollectionStore::SetClock(Clock& clock) {
  std::lock_guard lock(impl_->mu);
  // Keeps a pointer, so the clock must live as long as the store may use it.
  impl_->time = &clock;
}

void CollectionStore::SetInlineBlockLimit(std::size_t n) {
  std::lock_guard lock(impl_->mu);
  impl_->inlineBlockLimit = n;
}

void CollectionStore::SetLinkPageSize(std::size_t n) {
  std::lock_guard lock(impl_->mu);
  // At least 1: with pages of 0 links, listLinks would announce more and repeat the same position
  // without end.
  impl_->linkPageSize = std::max<std::size_t>(n, 1);
}

void CollectionStore::SetSubscribePageSize(std::size_t n) {
  std::lock_guard lock(impl_->mu);
  // 0 is allowed and means no limit, as page reads it.
  impl_->subscribePageSize = n;
}

// Decides what aclTree shows. A node without grants is visible to everyone; one whose grants are
// there but name nobody is visible to no one.
bool CollectionStore::ShowsACLNode(const pb::FSMessage_Dir& node, const std::string& userID) {
  if (node.acl_size() == 0) return true;
  const std::string user = utf8::ToLower(userID);
  for (const auto& g : node.acl())
    for (const auto& e : g.grantees())
      if (utf8::ToLower(e.user_id()) == user) return true;
  return false;
}

void CollectionStore::ListUngrantedACLNodes(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->listUngrantedACLNodes = on;
}

void CollectionStore::StallSnapshotCursor(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->stallSnapshotCursor = on;
}

void CollectionStore::StallLinkPages(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->stallLinkPages = on;
}

void CollectionStore::IgnoreLogGlobalIndex(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->ignoreLogGlobalIndex = on;
}

std::string CollectionStore::DefaultCollection(const std::string& userID) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->defaults.find(utf8::ToLower(userID));
  return it == impl_->defaults.end() ? std::string{} : it->second;
}

std::size_t CollectionStore::CollectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->colls.size();
}

std::optional<std::uint64_t> CollectionStore::NewestACLKeyVersion(const std::string& nodeID, int aclRole) const {
  // Asks the server's key directory, which holds the ACL keys; the collections and their lock are
  // not involved.
  return impl_->server.Keys().NewestACLKeyVersion(nodeID, aclRole);
}

// Adds keys and wrapped last keys for a node without touching its record; the node does not have
// to be in the collection yet.
void CollectionStore::AddACLPermissions(const std::string& collID, const std::string& nodeID,
                                        const std::vector<pb::Node_Permission>& permissions) {
  std::lock_guard lock(impl_->mu);
  Coll* c = impl_->find(collID);
  if (!c) return;
  impl_->registerACLPermissions(*c, nodeID, permissions);
}

std::optional<FSMessage> CollectionStore::WriteRefusal(const RequestContext& ctx,
                                                       const std::optional<std::string>& maintainer) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->colls.find(ctx.request.collection_id());
  // No value means that this store has no objection. An unknown collection falls under it as well,
  // so the caller must not take the result as proof that the collection exists.
  if (it == impl_->colls.end()) return std::nullopt;
  const Coll& c = it->second;
  // Keys can travel further than rights: a signature counts only from a user who holds a role
  // that writes.
  if (c.protocol != 2) {
    if (!impl_->holdsRole(c, ctx.userID, pb::WRITER))
      return StatusAnswer(pb::UNAUTHORIZED, "the user holds no writer role in the collection");
    if (!Impl::signedAs(ctx, {pb::WRITER})) return StatusAnswer(pb::UNAUTHORIZED, "the collection's writer key must sign");
    return std::nullopt;
  }
  // Protocol 2 asks for three things in turn: access through a role or an ACL grant, a signature
  // by the ACCESS key, and a signature by the writer key of an ACL node.
  if (!impl_->holdsRole(c, ctx.userID, pb::ACCESS) && !Impl::aclGrantee(c, utf8::ToLower(ctx.userID)))
    return StatusAnswer(pb::UNAUTHORIZED, "the user holds no access to the collection");
  if (!Impl::signedAs(ctx, {pb::ACCESS})) return StatusAnswer(pb::UNAUTHORIZED, "the collection's access key must sign");
  for (const auto& sig : ctx.envelope.signatures()) {
    if (!sig.has_acl_role() || sig.acl_role() != pb::Node::WRITER) continue;
    const std::string& node = sig.maintainer_id();
    // If the caller names the maintainer, the signature must be made for that node. Without one,
    // the root or any ACL node of this collection will do, so a writer key of another collection's
    // node does not pass.
    if (maintainer ? node == *maintainer : (node == c.root.id() || c.aclNodes.contains(node))) return std::nullopt;
  }
  return StatusAnswer(pb::UNAUTHORIZED, "the writer key of the ACL node that maintains it must sign");
}

std::uint64_t CollectionStore::ProtocolVersion(const std::string& collID) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->colls.find(collID);
  // 0 stands for an unknown collection; init accepts 1 and 2 alone.
  return it == impl_->colls.end() ? 0 : it->second.protocol;
}

std::uint64_t CollectionStore::Seq(const std::string& collID) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->colls.find(collID);
  return it == impl_->colls.end() ? 0 : it->second.seq;
}

CollectionStore::DeviceSyncRules CollectionStore::NewestSyncRules(const std::string& collID,
                                                                 const std::string& deviceID) const {
  std::lock_guard lock(impl_->mu);
  DeviceSyncRules out;
  auto it = impl_->colls.find(collID);
  if (it == impl_->colls.end()) return out;
  auto dev = it->second.syncRules.find(deviceID);
  if (dev == it->second.syncRules.end() || dev->second.empty()) return out;
  out.revision = dev->second.size();
  const std::string& root = it->second.root.id();
  for (const auto& r : dev->second.back().rules()) {
    const auto sync = r.has_sync() ? std::optional<bool>(r.sync()) : std::nullopt;
    // An empty node id stands for the root, but a rule that names the root outright wins in either
    // order: try_emplace does not replace an existing rule, while the assignment below does. Of
    // several rules with an empty id, the first counts.
    if (r.node_id().empty())
      out.rules.try_emplace(root, sync);
    else
      out.rules[r.node_id()] = sync;
  }
  return out;
}

namespace {

// The part of a view that Outline, View and Shape share: protocol, root and ACL nodes, without
// items, names or members. The caller passes the root because it is built by Impl.
CollectionView outlineOf(const Coll& c, pb::FSMessage_Dir root) {
  CollectionView v;
  v.protocol = c.protocol;
  v.root = std::move(root);
  for (const auto& [id, node] : c.aclNodes) {
    v.aclNodes.insert(id);
    v.aclRecords[id] = node;
  }
  return v;
}

// Copies the record, so the result can be used after the lock is released. An id without a stored
// name gives an empty one.
std::pair<CollectionViewItem, std::string> namedItem(const Coll& c, const Item& item) {
  auto name = c.names.find(itemID(item));
  return {CollectionViewItem{item.key.first, item.key.second, item.entry},
          name == c.names.end() ? std::string{} : name->second};
}

}  // namespace

std::optional<CollectionView> CollectionStore::Outline(const std::string& collID) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->colls.find(collID);
  if (it == impl_->colls.end()) return std::nullopt;
  return outlineOf(it->second, impl_->rootDir(it->second));
}

std::optional<std::pair<CollectionViewItem, std::string>> CollectionStore::Newest(const std::string& collID,
                                                                                 const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->colls.find(collID);
  if (it == impl_->colls.end()) return std::nullopt;
  const Item* item = Impl::newest(it->second, id);
  if (!item) return std::nullopt;
  return namedItem(it->second, *item);
}

std::vector<CollectionViewItem> CollectionStore::History(const std::string& collID, const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  std::vector<CollectionViewItem> out;
  auto it = impl_->colls.find(collID);
  if (it == impl_->colls.end()) return out;
  // Walks the whole log, as the indexes know the newest records alone. The versions come out
  // oldest first, and the current one is the last.
  for (const Item& item : it->second.items) {
    if (itemID(item) == id) out.push_back(CollectionViewItem{item.key.first, item.key.second, item.entry});
  }
  return out;
}

std::vector<std::pair<CollectionViewItem, std::string>> CollectionStore::AddedChildren(const std::string& collID,
                                                                                     const std::string& parentID) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::pair<CollectionViewItem, std::string>> out;
  auto it = impl_->colls.find(collID);
  if (it == impl_->colls.end()) return out;
  const Coll& c = it->second;
  // The index holds newest records, so a child that a test deleted is returned with its deletion
  // record.
  if (auto kids = c.addedChildItems.find(parentID); kids != c.addedChildItems.end())
    for (std::size_t index : kids->second) out.push_back(namedItem(c, c.items[index]));
  return out;
}

std::optional<CollectionView> CollectionStore::View(const std::string& collID) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->colls.find(collID);
  if (it == impl_->colls.end()) return std::nullopt;
  const Coll& c = it->second;
  CollectionView v = outlineOf(c, impl_->rootDir(c));
  // Deleted entries are included through their newest record, which says so itself; callers have
  // to look at that flag.
  for (const auto& item : c.items)
    if (!item.superseded) v.items.push_back({item.key.first, item.key.second, item.entry});
  v.names = c.names;
  // Every user who may act on the collection, whichever way the role reaches them.
  for (const auto& h : c.holders) v.members.insert(utf8::ToLower(h));
  // Asks member for each user with a group, so that roles reached through a group are counted.
  // Duplicates from the three loops vanish in the set.
  for (const auto& [user, groups] : impl_->groupInfos)
    if (impl_->member(c, user)) v.members.insert(utf8::ToLower(user));
  for (const auto& [id, node] : c.aclNodes)
    for (const auto& g : node.acl())
      for (const auto& e : g.grantees()) v.members.insert(utf8::ToLower(e.user_id()));
  return v;
}

// A view cut down to directories and links, with the names of just those. Members are not filled
// in, and the cost does not grow with the number of files.
std::optional<CollectionView> CollectionStore::Shape(const std::string& collID) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->colls.find(collID);
  if (it == impl_->colls.end()) return std::nullopt;
  const Coll& c = it->second;
  CollectionView v = outlineOf(c, impl_->rootDir(c));
  for (std::size_t index : c.shapeItems) {
    auto [item, name] = namedItem(c, c.items[index]);
    v.names[itemID(c.items[index])] = std::move(name);
    v.items.push_back(std::move(item));
  }
  return v;
}

std::optional<pb::FSMessage_Dir> CollectionStore::RootDir(const std::string& collID) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->colls.find(collID);
  if (it == impl_->colls.end()) return std::nullopt;
  return impl_->rootDir(it->second);
}

bool CollectionStore::IsACLNode(const std::string& collID, const std::string& nodeID) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->colls.find(collID);
  return it != impl_->colls.end() && it->second.aclNodes.contains(nodeID);
}

std::optional<std::string> CollectionStore::ParentOf(const std::string& collID, const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->colls.find(collID);
  if (it == impl_->colls.end()) return std::nullopt;
  const Item* item = Impl::newest(it->second, id);
  // A deleted entry still gives its parent. The root has none, unless a test stored its record as
  // an item.
  return item ? std::optional(itemParent(*item)) : std::nullopt;
}

// Tells an unknown collection, which gives no value, from a known one in which the user has no
// part, which gives false.
std::optional<bool> CollectionStore::HasMember(const std::string& collID, const std::string& userID) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->colls.find(collID);
  if (it == impl_->colls.end()) return std::nullopt;
  return impl_->member(it->second, userID);
}

std::uint64_t CollectionStore::Acked(const std::string& userID, const std::string& topic) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->acks.find({utf8::ToLower(userID), topic});
  // 0 also covers a topic that the user has not acknowledged yet.
  return it == impl_->acks.end() ? 0 : it->second;
}

std::map<std::string, std::uint64_t> CollectionStore::AcksOf(const std::string& userID) const {
  std::lock_guard lock(impl_->mu);
  std::map<std::string, std::uint64_t> out;
  for (const auto& [key, seq] : impl_->acks)
    if (key.first == utf8::ToLower(userID)) out[key.second] = seq;
  return out;
}

std::vector<CollectionStore::AckSeen> CollectionStore::AcksReceived() const {
  std::lock_guard lock(impl_->mu);
  return impl_->acksSeen;
}

}  // namespace zx::collserver
