#pragma once

// In-memory collections behind the stand-in collection server: role records and key histories,
// groups, ACL nodes, attributes, entries with a change sequence, links, logs, subscriptions and
// selective-sync rules.
// Everything a client sends is ciphertext and is stored as given; the store never needs a
// user's private key. Access is checked the way the server's answers show it: a request must
// carry a verified signature of the role it needs and its user must hold a role record.
// Export requests (RequestContext::exportUsers) read without role signatures what one of the
// users their export opens holds, and are served the organisation reports BULK_PERMISSIONS
// (one row per user) and ACL_REPORT (one row per collection), paged by `paging`.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace collection {
class FSMessage;
class FSMessage_Dir;
class FSMessage_File;
class FSMessage_Link;
class FSMessage_Logs_LogEntry;
class FSMessage_Notification;
class FSMessage_Notification_Node;
class FSMessage_PublicKey;
class Node_Permission;
}  // namespace collection

namespace zx {
class Clock;
}

namespace zx::collserver {

class CollectionServer;
struct RequestContext;
struct CollectionView;      // collection_view.hpp
struct CollectionViewItem;  // collection_view.hpp

class CollectionStore {
 public:
  struct Impl;

  // Serves the collection methods on the server; the store must outlive the server's use of it.
  explicit CollectionStore(CollectionServer& server);
  ~CollectionStore();
  CollectionStore(const CollectionStore&) = delete;
  CollectionStore& operator=(const CollectionStore&) = delete;

  // ---- test drivers: changes that other parties make ----
  // Appends entries under one new sequence number (subsequences 0..n-1) and notifies
  // subscribers once per entry. A later record with an id replaces the earlier one in
  // snapshots that do not ask for all file versions.
  // `names` (parallel to the entries, may be shorter) are the encrypted names that path
  // nodes, link views and the notifications carry.
  void AddDirs(const std::string& collID, const std::vector<::collection::FSMessage_Dir>& dirs,
               const std::vector<std::string>& names = {});
  void AddFiles(const std::string& collID, const std::vector<::collection::FSMessage_File>& files);
  void AddLinks(const std::string& collID, const std::vector<::collection::FSMessage_Link>& links,
                const std::vector<std::string>& names = {});
  // Puts an ACL node directory (as ACL_TREE answers it) into a collection. The node's role
  // keys (and, for a rekeyed role, the wrapped previous key) are registered as given.
  void PutACLNode(const std::string& collID, const ::collection::FSMessage_Dir& node,
                  const std::vector<::collection::Node_Permission>& permissions = {});
  // Changes the record of an ACL node in place (its version, grants or sealed name follow the
  // directory's); false when the collection holds no such node.
  bool UpdateACLNode(const std::string& collID, const std::string& nodeID,
                     const std::function<void(::collection::FSMessage_Dir&)>& change);
  // Takes an ACL node out of the tree that ACL_TREE answers, as the server shows the tree to a
  // user who holds no rights on that node.
  void DropACLNode(const std::string& collID, const std::string& nodeID);
  // Appends a log entry (idx and global_idx are assigned) and notifies log subscribers.
  void AddLog(const std::string& collID, ::collection::FSMessage_Logs_LogEntry entry);
  // A group whose private key is sealed for a member's user key.
  void AddGroupMember(const std::string& groupID, std::uint64_t groupKeyVersion, const std::string& userID,
                      const std::string& wrappedKey, std::uint64_t userKeyVersion);
  void SetAdminGroup(const std::string& groupID, const ::collection::FSMessage_PublicKey& key);
  // Replaces a collection's root name with bytes stored without encryption.
  void SetPlainRootName(const std::string& collID, const std::string& name);
  // Drops every role record of a user in a collection and tells the collection's subscribers
  // with an UNSHARE naming the user, under the collection's next sequence number.
  void RevokeUser(const std::string& collID, const std::string& userID);
  // Drops one role record of a user (FSRole), as when an owner takes away write access.
  void DropUserRole(const std::string& collID, const std::string& userID, int role);
  // Pushes a notification as given (its id and topic filled when it has none) to every
  // connection subscribed to the collection; gives the number of connections reached.
  std::size_t NotifySubscribers(const std::string& collID, const ::collection::FSMessage_Notification& n);
  // The root's rename time is read from this clock (the system clock unless set).
  void SetClock(Clock& clock);
  // Files with more blocks than this are sent with their blocks omitted (default 100).
  void SetInlineBlockLimit(std::size_t n);
  // SUBSCRIBE pages hold at most this many entries (0: the whole change log at once). A
  // subscription asks for no size, so the server bounds its answers, as a real one does: a
  // large collection then costs the client one page of memory, not all of it at once.
  static constexpr std::size_t kSubscribePageSize = 1000;
  void SetSubscribePageSize(std::size_t n);
  // Link pages of LIST_LINKS hold at most this many links (default 1000).
  void SetLinkPageSize(std::size_t n);
  // Sets the view-only flag of a holder's READER (protocol 1) or ACCESS (protocol 2) role
  // records, and tells the holder's open connections with a PERMISSIONS notification.
  void SetViewOnly(const std::string& collID, const std::string& holder, bool viewOnly);
  // Marks a user who holds roles in a collection as not having accepted the share yet (or as
  // having accepted it); LIST_USERS shows the flag.
  void SetSharePending(const std::string& collID, const std::string& userID, bool pending);
  // The collection name, sealed for the collection's version-0 reader (protocol 1) or access
  // (protocol 2) key, that the organisation reports carry as enc_collection_name.
  void SetReportCollectionName(const std::string& collID, const std::string& sealedName);
  // Pushes to one connection a GROUP_PERMISSIONS notification naming the group (none when
  // empty), or a LOG_ENTRY notification; false when the connection is gone.
  bool PushGroupPermissions(std::uint64_t session, const std::string& groupID, std::uint64_t seq);
  bool PushLogEntry(std::uint64_t session, std::uint64_t seq);
  // Pushes a notification (given its id and topic when it has none) to every connection on
  // which the user subscribed to all notifications, as the server tells a grantee of a node
  // grant or unshare; gives the number of connections reached.
  std::size_t NotifyAllSubscribers(const std::string& userID, const ::collection::FSMessage_Notification& n);
  // The connections on which the user has subscribed to all notifications so far, closed ones
  // included: a change made before a client subscribed reaches it never.
  std::size_t AllSubscriptionsOf(const std::string& userID) const;
  // Fault: ACL_TREE also lists nodes whose grants name only other users, which a real server
  // keeps from the user.
  void ListUngrantedACLNodes(bool on);
  // Whether the server shows a user an ACL node (its record as ACL_TREE has it): its grants
  // name the user, or it has none, as test drivers put nodes.
  static bool ShowsACLNode(const ::collection::FSMessage_Dir& node, const std::string& userID);
  // Fault: SNAPSHOT pages say more is coming but hand back the cursor they were asked from.
  void StallSnapshotCursor(bool on);
  // Fault: LIST_LINKS pages say more is coming but hand back the sequence they were asked from.
  void StallLinkPages(bool on);
  // Fault: READ_LOG over several collections answers from the newest entry whatever
  // `to_global_index` asks for.
  void IgnoreLogGlobalIndex(bool on);

  // Every notification the store sends carries an `id` of its own and a `topic`: "data:<uuid>"
  // for a collection's changes, "logs:<uuid>" for its log, "groups" and "permissions".

  // ---- changes committed through the node store ----
  // Records a node's new state under the collection's next sequence number (so snapshots from
  // an older cursor show it, in place of its earlier records) and pushes the change, with this
  // event (FSMessage.Notification.Event) and node, to the collection's subscribers. `change.seq`
  // is not read. Gives the sequence number; none for a collection this store does not hold.
  std::optional<std::uint64_t> Commit(const std::string& collID, const CollectionViewItem& change,
                                      const std::string& name, int event,
                                      const ::collection::FSMessage_Notification_Node& node);

  // ---- access checks for the other stores ----
  // Why a write to the request's collection is refused, as the server answers it; none when it
  // may go ahead or when the store does not hold the collection (a node or block store used
  // alone has no roles to check). The signer must hold a role that writes, WRITER (protocol 1),
  // or ACCESS or an ACL node's grant (protocol 2), as a user or through a group; and the request
  // must be signed by the collection's writer key (protocol 1) or by its access key and the
  // writer key of the ACL node that maintains what is written: `maintainer`, or any ACL node of
  // the collection when the place is not known (a block upload).
  std::optional<::collection::FSMessage> WriteRefusal(const RequestContext& ctx,
                                                      const std::optional<std::string>& maintainer) const;

  // ---- ACL node keys for the node store ----
  // The newest key version of an ACL role of a node; none before its first key.
  std::optional<std::uint64_t> NewestACLKeyVersion(const std::string& nodeID, int aclRole) const;
  // Registers the new role keys of a rekeyed node, with the previous keys wrapped for them.
  void AddACLPermissions(const std::string& collID, const std::string& nodeID,
                         const std::vector<::collection::Node_Permission>& permissions);

  // ---- observations ----
  // The newest sync rules a device stored for a collection (node id to choice, none for a rule
  // without one) and how many revisions it stored.
  struct DeviceSyncRules {
    std::uint64_t revision = 0;
    std::map<std::string, std::optional<bool>> rules;
  };
  DeviceSyncRules NewestSyncRules(const std::string& collID, const std::string& deviceID) const;
  std::string DefaultCollection(const std::string& userID) const;
  std::size_t CollectionCount() const;
  std::uint64_t ProtocolVersion(const std::string& collID) const;
  std::uint64_t Seq(const std::string& collID) const;
  // The root directory and the newest record of every entry in the change log (test drivers'
  // and the node store's); none for an unknown collection.
  std::optional<CollectionView> View(const std::string& collID) const;
  // The same with only the directories and links, and without members: what a look at the tree's
  // shape needs, at a cost that does not grow with the files the collection holds.
  std::optional<CollectionView> Shape(const std::string& collID) const;
  // The same without entries, names or members: protocol, root and ACL nodes.
  std::optional<CollectionView> Outline(const std::string& collID) const;
  // The newest record of an entry with its encrypted name; none when the collection holds none.
  std::optional<std::pair<CollectionViewItem, std::string>> Newest(const std::string& collID,
                                                                   const std::string& id) const;
  // Every record an entry has had, oldest first, the superseded ones too.
  std::vector<CollectionViewItem> History(const std::string& collID, const std::string& id) const;
  // The newest records (with names) under a parent that test drivers added and no node-store
  // commit has replaced since, in change order: the node store lists the others itself.
  std::vector<std::pair<CollectionViewItem, std::string>> AddedChildren(const std::string& collID,
                                                                       const std::string& parentID) const;
  // What a single request needs of a collection, each answered without copying its entries:
  // the root's record as listings show it (none for an unknown collection), whether a directory
  // is an ACL node, the parent its newest record names (none for an id the collection does not
  // hold), and whether a user (letter case aside) holds a role in it, through a group or a node
  // grant (none for an unknown collection).
  std::optional<::collection::FSMessage_Dir> RootDir(const std::string& collID) const;
  bool IsACLNode(const std::string& collID, const std::string& nodeID) const;
  std::optional<std::string> ParentOf(const std::string& collID, const std::string& id) const;
  std::optional<bool> HasMember(const std::string& collID, const std::string& userID) const;
  // The highest sequence a user acknowledged for a topic ("" for data).
  std::uint64_t Acked(const std::string& userID, const std::string& topic) const;
  // The same for every topic the user acknowledged.
  std::map<std::string, std::uint64_t> AcksOf(const std::string& userID) const;
  // Every ACK that arrived, in order.
  struct AckSeen {
    std::string userID;
    std::uint64_t session = 0;
    std::optional<std::uint64_t> seq;  // none when the request carried none
    std::optional<std::string> topic;
  };
  std::vector<AckSeen> AcksReceived() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zx::collserver
