// Protocol-2 listings: every directory's entries open with the keys of its read-key ACL node,
// and rights come from the ACL node that governs each entry.

#include <atomic>
#include <mutex>

#include "common/workers.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/node_paths.hpp"
#include "drive/filesync_daemon/csclient/role_keys.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/webfetch/browse_internal.hpp"
#include "proto/collections.pb.h"

namespace zx::webfetch {
namespace {

using collection::ACLNode;
using collection::ACLPermission;
using collection::CollectionV2;
using collection::ID;
using Dir = ::collection::FSMessage_Dir;

// Top-level nodes of a collection seen only below its root are read this many at a time.
constexpr std::size_t kTopLevelFetchParallelism = 8;

Result<std::shared_ptr<const CollectionV2>> v2Of(cached::FilesyncUser& user, const ID& collID) {
  return collection::ToCollV2(user.CollectionsMonitor(), collID);
}

std::optional<collection::PrivateKey> accessKey(const CollectionV2& coll) {
  if (!coll.Keys) return std::nullopt;
  return coll.Keys->AccessKey(-1);
}

Result<const ACLPermission*> keysOf(const ACLNode& node) {
  if (!node.Keys) return fail("missing acl keys");
  return node.Keys.get();
}

std::uint64_t counter(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// The keys that open a directory's entries: its read-key node's, from the cached tree, from the
// directory's own record when it is that node, or from the node's own record fetched for it;
// then with the node's whole reader-key history, so entries under older reader keys open.
// The history goes into a copy: the cached key set is shared with the sync engine.
Result<std::shared_ptr<const ACLPermission>> resolveReadKeys(csclient::Client& ws, const CollectionV2& coll,
                                                            const Dir& dir, const ID& dirID,
                                                            const std::function<Result<Dir>(const ID&)>& fetchNode) {
  const ID nodeID = collection::ToID(dir.read_key_node_id());
  std::shared_ptr<const ACLPermission> keys;
  if (auto it = coll.ACLTree.find(nodeID); it != coll.ACLTree.end()) {
    keys = it->second.Keys;
  } else {
    if (!coll.Keys) return fail(csclient::ErrAccessKeyNil);
    auto node = [&]() -> Result<ACLNode> {
      if (nodeID == dirID) return ws.DecryptACLNode(coll.GetID(), *coll.Keys, dir);
      auto fetched = fetchNode(nodeID);
      if (!fetched) return fail(fetched.error());
      return ws.DecryptACLNode(coll.GetID(), *coll.Keys, *fetched);
    }();
    if (!node) return fail(node.error());
    keys = node->Keys;
  }
  if (!keys) return fail("missing acl keys");
  auto newest = keys->ReaderKey(-1);
  if (!newest) return fail(csclient::ErrReaderKeyNil);
  auto history = ws.GetACLRoleKeyHistory(coll.GetID(), accessKey(coll), nodeID, ::collection::Node::READER, *newest);
  if (!history) return fail(history.error());
  auto withHistory = std::make_shared<ACLPermission>(*keys);
  withHistory->ReaderKeys = std::move(*history);
  return std::shared_ptr<const ACLPermission>(std::move(withHistory));
}

// Decrypts a directory's path; protocol 2 resolves each node's read keys on demand, which may
// rewrap a stale node in the background.
Result<std::vector<collection::PathNode>> parsePath(csclient::Client& ws, const Dir& dir, const CollectionV2& coll,
                                                    bool inTrash, const std::string& trace) {
  return csclient::ParsePathV2WithAsyncRewrap(dir.path(), coll, inTrash, ws, trace);
}

// A path that fails to decrypt ends the listing, except in the trash, where it stays empty.
Result<std::optional<std::vector<collection::PathNode>>> pathOrTrash(cached::FilesyncUser& user, csclient::Client& ws,
                                                                     const Dir& dir, const CollectionV2& coll,
                                                                     bool inTrash, const std::string& trace) {
  auto path = parsePath(ws, dir, coll, inTrash, trace);
  if (path) return std::optional(std::move(*path));
  logging::UserField(user.UID()).WithField("error", path.error()).Warn("failed to decrypt path nodes for a deleted v2 dir");
  if (!inTrash) return fail(path.error());
  return std::optional<std::vector<collection::PathNode>>();
}

}  // namespace

void fillACLInfoIfExist(const collection::ACLTree& tree, std::vector<collection::Entry>& entries,
                        const ACLPermission& inherited) {
  for (auto& e : entries) {
    auto it = tree.find(e.ID);
    if (it != tree.end() && it->second.Keys) e.ACL = RightsOf(*it->second.Keys, e.ID, it->second.Grantees);
    else e.ACL = RightsOf(inherited, e.ID);
  }
}

Result<collection::ACLNodeInfo> getAclDetail(cached::FilesyncUser& user, const Dir& dir, const ACLPermission& readKeys) {
  const ID id = collection::ToID(dir.id());
  if (dir.acl_size() == 0) return RightsOf(readKeys, id);
  auto ws = user.WS();
  auto userKey = ws->GetUserKey();
  if (!userKey) return fail("no user key to open the directory's grants");
  auto grants = csclient::ParseAndDecryptACLRoleKeys(ws->GetUserID(), *userKey, dir.acl());
  if (!grants) return fail(grants.error());
  return RightsOf(grants->first, id, grants->second);
}

Result<CollectionResponsePaginated> browseCollectionV2Paginated(cached::FilesyncUser& user,
                                                                const std::vector<csclient::CallOption>& opts,
                                                                const ID& collID, csclient::FetchDirParams params) {
  params.IncludeAcl = true;
  auto coll = v2Of(user, collID);
  if (!coll) return fail(coll.error());
  const ACLNode& root = (*coll)->EffectiveRootDir;
  if (root.ID.IsZero()) {
    auto all = browseCollectionV2NoRootACL(user, **coll, params.LoadSyncStatus);
    if (!all) return fail(all.error());
    CollectionResponsePaginated r;
    static_cast<CollectionResponse&>(r) = std::move(*all);
    return r;
  }
  auto rootKeys = keysOf(root);
  if (!rootKeys) return fail(rootKeys.error());
  auto page = user.WS()->FetchDirV2Paginated(collID, root.ID, accessKey(**coll), params, opts);
  if (!page) return fail(page.error());
  auto entries = collection::ParseEntries(page->first, **coll, **rootKeys, false, user.UID());
  if (!entries) return fail(entries.error());
  CollectionResponsePaginated r;
  r.RootACL = RightsOf(**rootKeys, root.ID, root.Grantees);
  fillACLInfoIfExist((*coll)->ACLTree, *entries, **rootKeys);
  if (params.LoadSyncStatus) {
    auto status = loadSyncStatus(user, *entries, false, collID, collID);
    if (!status) return fail(status.error());
    r.LocalSyncStatus = *status;
  }
  r.CollectionID = collID.URLEncode();
  r.CollectionName = (*coll)->CollectionName();
  r.CollectionRootID = root.ID.URLEncode();
  r.Entries = std::move(*entries);
  r.TotalCount = counter(page->second.TotalCount);
  r.Seq = counter(page->second.Seq);
  r.Subseq = counter(page->second.Subseq);
  return r;
}

Result<CollectionResponse> browseCollectionV2(cached::FilesyncUser& user, bool withSyncStatus, const ID& collID) {
  auto coll = v2Of(user, collID);
  if (!coll) return fail(coll.error());
  const ACLNode& root = (*coll)->EffectiveRootDir;
  if (root.ID.IsZero()) return browseCollectionV2NoRootACL(user, **coll, withSyncStatus);
  auto rootKeys = keysOf(root);
  if (!rootKeys) return fail(rootKeys.error());
  auto dir = user.WS()->FetchDirV2WithLimit(collID, root.ID, accessKey(**coll), false, false, true, false,
                                            kWholeListingLimit);
  if (!dir) return fail(dir.error());
  auto entries = collection::ParseEntries(*dir, **coll, **rootKeys, false, user.UID());
  if (!entries) return fail(entries.error());
  fillACLInfoIfExist((*coll)->ACLTree, *entries, **rootKeys);
  CollectionResponse r;
  if (withSyncStatus) {
    auto status = loadSyncStatus(user, *entries, false, collID, collID);
    if (!status) return fail(status.error());
    r.LocalSyncStatus = *status;
  } else {
    r.RootACL = collection::GetCollV2RootACLDetail(**coll);
  }
  r.CollectionID = collID.URLEncode();
  r.CollectionName = (*coll)->CollectionName();
  r.CollectionRootID = root.ID.URLEncode();
  r.Entries = std::move(*entries);
  return r;
}

Result<CollectionResponse> browseCollectionV2NoRootACL(cached::FilesyncUser& user, const CollectionV2& coll,
                                                       bool withSyncStatus) {
  if (!coll.Keys) return fail(csclient::ErrAccessKeyNil);
  auto ws = user.WS();
  auto tree = ws->GetACLTree(coll.GetID(), *coll.Keys);
  if (!tree) return fail(tree.error());

  auto fresh = std::make_shared<CollectionV2>();
  fresh->Attributes = coll.Attributes;
  fresh->Keys = coll.Keys;
  for (const auto& [id, node] : *tree)
    if (node.TrueRoot) {
      fresh->EffectiveRootDir = node;
      break;
    }
  fresh->ACLTree = *tree;
  user.UpdateCollection(fresh);

  std::vector<const ACLNode*> top;
  for (const auto& [id, node] : *tree)
    if (node.ParentID == collection::PseudoRoot().ID) top.push_back(&node);

  // Only each node's last change is needed, so its record is read without its entries.
  std::vector<collection::Entry> entries(top.size());
  std::mutex failureMu;
  std::optional<Error> failure;
  ForEachOnWorkers(top.size(), kTopLevelFetchParallelism, [&](std::size_t, std::size_t i) {
    const ACLNode& node = *top[i];
    auto dir = ws->FetchDirWithoutEntriesV2(coll.GetID(), node.ID, accessKey(coll));
    if (!dir) {
      logging::UserField(user.UID())
          .WithField("dirID", node.ID.UUID())
          .WithField("error", dir.error())
          .Error("failed to fetch dir");
      std::lock_guard lock(failureMu);
      if (!failure) failure = dir.error();
      return false;
    }
    collection::Entry& e = entries[i];
    e.ID = node.ID;
    e.Name = node.Name;
    e.Type = "DIR";
    e.LastModificationDate = dir->has_last_update() ? collection::TimeToRFC(dir->last_update()) : std::string{};
    if (node.Keys) e.ACL = RightsOf(*node.Keys, node.ID, node.Grantees);
    else e.ACL.NodeID = node.ID.URLEncode();
    e.MaintainerID = node.ID;
    e.Version = node.Version.str();
    e.Starred = node.Starred;
    return true;
  });
  if (failure) return fail(*failure);

  CollectionResponse r;
  if (withSyncStatus) {
    auto status = loadSyncStatus(user, entries, false, coll.GetID(), coll.GetID());
    if (!status) return fail(status.error());
    r.LocalSyncStatus = *status;
  }
  r.CollectionID = coll.GetID().URLEncode();
  r.CollectionName = coll.CollectionName();
  r.CollectionRootID = coll.EffectiveRootDir.ID.URLEncode();
  r.Entries = std::move(entries);
  return r;
}

Result<BrowseDirResponsePaginated> browseDirV2Paginated(cached::FilesyncUser& user,
                                                        const std::vector<csclient::CallOption>& opts,
                                                        BrowseDirRequest req) {
  auto coll = v2Of(user, req.CollID);
  if (!coll) return fail(coll.error());
  auto& params = req.Params;
  params.IncludeAcl = true;
  auto ws = user.WS();
  auto page = ws->FetchDirV2Paginated(req.CollID, req.DirID, accessKey(**coll), params, opts);
  if (!page) return fail(page.error());
  auto readKeys = resolveReadKeys(*ws, **coll, page->first, req.DirID, [&](const ID& nodeID) -> Result<Dir> {
    auto nodeParams = params;
    nodeParams.IncludeAcl = false;
    nodeParams.IncludePath = false;
    auto node = ws->FetchDirV2Paginated(req.CollID, nodeID, accessKey(**coll), nodeParams, opts);
    if (!node) return fail(node.error());
    return std::move(node->first);
  });
  if (!readKeys) return fail(readKeys.error());
  auto entries = collection::ParseEntries(page->first, **coll, **readKeys, params.InTrash, user.UID(),
                                          {collection::WithGetLinkedCollRootID(collectionLookup(user))});
  if (!entries) return fail(entries.error());
  keepTrashed(*entries, params.InTrash);
  fillACLInfoIfExist((*coll)->ACLTree, *entries, **readKeys);
  auto acl = getAclDetail(user, page->first, **readKeys);
  if (!acl) return fail(acl.error());

  BrowseDirResponsePaginated r;
  r.ACL = std::move(*acl);
  if (params.LoadSyncStatus) {
    auto path = pathOrTrash(user, *ws, page->first, **coll, params.InTrash, "webfetch-browse-dir-v2-paginated");
    if (!path) return fail(path.error());
    auto manager = user.SyncManager();
    if (!manager) return fail(manager.error());
    if (!*path || (*path)->empty()) return fail("expected at least one path node because it should include itself");
    const ID node = req.DirID == (*coll)->EffectiveRootDir.ID ? req.CollID : req.DirID;
    auto status = (*manager)->FillEntryLocalSyncStatus(*entries, params.InTrash, req.CollID, node);
    if (!status) return fail(status.error());
    r.Path = std::move(*path);
    r.LocalSyncStatus = *status;
  }
  r.Entries = std::move(*entries);
  r.TotalCount = counter(page->second.TotalCount);
  r.Seq = counter(page->second.Seq);
  r.Subseq = counter(page->second.Subseq);
  return r;
}

Result<BrowseDirResponse> browseDirV2(cached::FilesyncUser& user, bool inTrash, const ID& collID, const ID& dirID) {
  auto coll = v2Of(user, collID);
  if (!coll) return fail(coll.error());
  auto ws = user.WS();
  auto dir = ws->FetchDirV2WithLimit(collID, dirID, accessKey(**coll), true, inTrash, true, false, kWholeListingLimit);
  if (!dir) return fail(dir.error());
  auto readKeys = resolveReadKeys(*ws, **coll, *dir, dirID, [&](const ID& nodeID) {
    return ws->FetchDirV2WithLimit(collID, nodeID, accessKey(**coll), false, inTrash, false, false, kWholeListingLimit);
  });
  if (!readKeys) return fail(readKeys.error());
  auto path = pathOrTrash(user, *ws, *dir, **coll, inTrash, "webfetch-browse-dir-v2");
  if (!path) return fail(path.error());
  auto entries = collection::ParseEntries(*dir, **coll, **readKeys, inTrash, user.UID());
  if (!entries) return fail(entries.error());
  keepTrashed(*entries, inTrash);
  auto status = loadSyncStatus(user, *entries, inTrash, collID, dirID);
  if (!status) return fail(status.error());
  fillACLInfoIfExist((*coll)->ACLTree, *entries, **readKeys);
  auto acl = getAclDetail(user, *dir, **readKeys);
  if (!acl) return fail(acl.error());
  BrowseDirResponse r;
  r.ACL = std::move(*acl);
  r.Entries = std::move(*entries);
  r.Path = std::move(*path);
  r.LocalSyncStatus = *status;
  return r;
}

}  // namespace zx::webfetch
