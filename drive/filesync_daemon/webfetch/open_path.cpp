/*
 * Builds the chain of nodes from the default collection's root to a directory or file and
 * publishes it as one event on the notification pipe. MakeDirFullPathNodesInfo chooses the route:
 * straight down for the default collection, otherwise first to the link and then on inside the
 * shared collection. The link node joins the two halves, as its linked root id becomes the parent
 * of the first node behind it. Nodes are kept in order from the root to the target, and a failure
 * anywhere returns before the event is made.
 */
#include "drive/filesync_daemon/webfetch/open_path.hpp"

#include <future>
#include <memory>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "drive/filesync_daemon/asyncjob/async_job.hpp"
#include "drive/filesync_daemon/asyncjob/notification_pipe.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/entry.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/reads.hpp"
#include "drive/filesync_daemon/filesync/notify_collection_change.hpp"
#include "proto/async_job.pb.h"

namespace zx::webfetch {
namespace {

namespace daemonpb = ::filesync_daemon;
using collection::CollectionI;
using collection::ID;

// The parent and the linked ids are not part of a PathNode, so the caller supplies them. For plain
// directories callers pass the collection's own id and root as the linked ones.
daemonpb::PathNodeInfo dirNode(const collection::PathNode& p, const ID& collID, const ID& parentID, const ID& linkedCollID,
                         const ID& linkedCollRootID) {
  daemonpb::PathNodeInfo n;
  n.set_colluuid(collID.str());
  n.set_maintaineruuid(p.MaintainerID.str());
  n.set_parentuuid(parentID.str());
  n.set_entryuuid(p.ID.str());
  n.set_fstype("DIR");
  n.set_version(p.Version);
  n.set_lastlocalfsupdate(p.LastModificationDate);
  n.set_linkedcolluuid(linkedCollID.str());
  n.set_linkedcollrootuuid(linkedCollRootID.str());
  n.set_name(p.Name);
  n.set_filesize(0);
  return n;
}

// Gives the zero id while the default collection is not loaded or has no root information; callers
// put it into the nodes as it is.
ID defaultRoot(const cached::FilesyncUser& user) {
  auto dc = user.DefaultCollection();
  return dc && dc->RootDirInfo ? dc->RootDirInfo->ID : ID{};
}

// Each node's parent is the node before it; the first one's is given.
void appendDirNodes(PathNodes& out, const std::vector<collection::PathNode>& path, ID parent, const ID& collID,
                    const ID& linkedCollID, const ID& linkedCollRootID) {
  // An empty path adds nothing. That is a normal case behind a link, when the target is the shared
  // root itself.
  for (const auto& p : path) {
    out.push_back(dirNode(p, collID, parent, linkedCollID, linkedCollRootID));
    parent = p.ID;
  }
}

Result<PathNodes> makeDirPathNodesForDefaultColl(cached::FilesyncUser& user, const CollectionI& coll, const ID& dirID) {
  auto fetched = filesync::FetchDirParsePathUpToCollRoot(*user.WS(), coll, dirID);
  if (!fetched) return fail(fetched.error().wrap("failed to fetch dir and parse path"));
  PathNodes out;
  // The first fetched node is the root, and it is given the root as parent too, so the root is its
  // own parent. For root, Docs, Deep the parents are root, root, Docs.
  appendDirNodes(out, fetched->path, defaultRoot(user), coll.GetID(), coll.GetID(), coll.RootNodeID());
  return out;
}

// Gives the directories of the default collection that lead to the link, followed by the link node
// itself. It fails if the collection has no active link there.
Result<PathNodes> fromDefaultCollRootToLinkNode(cached::FilesyncUser& user, const CollectionI& coll) {
  auto dc = user.DefaultCollection();
  if (!dc || !dc->Keys) return fail("the default collection is not loaded");
  auto links = user.WS()->FetchActiveLinks(*dc);
  if (!links) return fail(fmt::format("failed to fetch active links: {}", links.error().message()));
  // The map is keyed by the URL-encoded collection id, so the id has to be encoded the same way
  // for the lookup.
  auto found = links->find(coll.GetID().URLEncode());
  if (found == links->end()) return fail(fmt::format("collection {} is not in active link list", coll.GetID().UUID()));
  const auto& shared = found->second;
  const ID root = defaultRoot(user);
  PathNodes out;
  appendDirNodes(out, shared.Path, root, dc->ID, dc->ID, root);

  // The active link list gives the link's id as base64url text, while fetching the link and
  // filling the node need the binary id.
  auto linkID = collection::Base64URLIDToID(shared.LinkID);
  if (!linkID) return fail(linkID.error().wrap(fmt::format("failed to convert link ID {} to collection ID", shared.LinkID)));
  auto link = user.WS()->FetchLink(dc->ID, *linkID, *dc->Keys, false);
  if (!link) return fail(link.error().wrap(fmt::format("failed to fetch link {}", linkID->UUID())));
  daemonpb::PathNodeInfo n;
  n.set_colluuid(dc->ID.str());
  n.set_maintaineruuid(root.str());
  // The link lies in the last directory on the path, or directly in the root when the path is
  // empty.
  n.set_parentuuid(shared.Path.empty() ? root.str() : shared.Path.back().ID.str());
  n.set_entryuuid(linkID->str());
  n.set_fstype("LINK");
  n.set_version(collection::ToVersion(link->version()).str());
  // A time of 0 means that none is set and becomes an empty text, not a date in 1970.
  n.set_lastlocalfsupdate(link->last_update() == 0 ? std::string{} : collection::TimeToRFC(link->last_update()));
  // Unlike the directory nodes before it, the link node names the shared collection here.
  // appendPathNodesInSharedColl reads the root id back from this node.
  n.set_linkedcolluuid(coll.GetID().str());
  n.set_linkedcollrootuuid(coll.RootNodeID().str());
  n.set_name(shared.Name);
  n.set_filesize(0);
  out.push_back(std::move(n));
  return out;
}

Result<PathNodes> appendPathNodesInSharedColl(PathNodes result, const std::vector<collection::PathNode>& path,
                                              const CollectionI& coll) {
  // The link node must be the last element of result; this check also keeps back() from being
  // called on an empty vector.
  if (result.empty()) return fail("unexpected error: no path node from default coll root to link node");
  const ID sharedRoot = collection::ToID(result.back().linkedcollrootuuid());
  appendDirNodes(result, path, sharedRoot, coll.GetID(), coll.GetID(), coll.RootNodeID());
  return result;
}

Result<PathNodes> makeDirPathNodesForSharedColl(cached::FilesyncUser& user, const CollectionI& coll, const ID& dirID,
                                                bool trueRoot) {
  // The link comes first, so a collection that is not linked fails before its directory is
  // fetched.
  auto toLink = fromDefaultCollRootToLinkNode(user, coll);
  if (!toLink)
    return fail(toLink.error().wrap(fmt::format(
        "failed to make path nodes from default collection root to link node for collection {} and dir {}",
        coll.GetID().UUID(), dirID.UUID())));
  auto fetched = filesync::FetchDirParsePathUpToCollRoot(*user.WS(), coll, dirID);
  if (!fetched) return fail(fetched.error().wrap("failed to fetch dir and parse path"));
  auto path = std::move(fetched->path);
  if (trueRoot) {
    // The link stands for the shared collection's root directory.
    if (path.empty()) return fail("unexpected error: no path node in shared collection from link node to request dir node");
    // Without this the root would appear twice, as itself and as its link. A fetched path of
    // shared root and Design becomes just Design, whose parent is then the shared root's id taken
    // from the link node.
    path.erase(path.begin());
  }
  return appendPathNodesInSharedColl(std::move(*toLink), path, coll);
}

Result<daemonpb::PathNodeInfo> makeFilePathNodeInfo(cached::FilesyncUser& user, const CollectionI& coll, const ID& dirID,
                                              const ID& fileID, const std::string& fileName) {
  auto file = csclient::FetchFile(*user.WS(), coll, fileID);
  if (!file)
    return fail(file.error().wrap(fmt::format("failed to fetch file {} in collection {}", fileID.UUID(), coll.GetID().UUID())));
  // A modification time that cannot be worked out fails the whole node, and with it the open
  // request.
  auto modified = collection::GetLastModificationDate(file->last_local_fs_update(), file->last_update());
  if (!modified)
    return fail(modified.error().wrap(
        fmt::format("failed to get last modification date for file {} in collection {}", fileID.UUID(), coll.GetID().UUID())));
  daemonpb::PathNodeInfo n;
  n.set_colluuid(coll.GetID().str());
  // A file record without a maintainer gets the default collection's root in its place.
  n.set_maintaineruuid(file->maintainer_id().empty() ? defaultRoot(user).str() : collection::ToID(file->maintainer_id()).str());
  n.set_parentuuid(dirID.str());
  n.set_entryuuid(fileID.str());
  n.set_fstype("FILE");
  n.set_version(collection::ToVersion(file->version()).str());
  n.set_lastlocalfsupdate(*modified);
  n.set_linkedcolluuid(coll.GetID().str());
  n.set_linkedcollrootuuid(coll.RootNodeID().str());
  n.set_name(fileName);
  n.set_filesize(file->file_size());
  return n;
}

// Takes the finished path by value and moves the nodes into one event, in their order from the
// root to the target.
Status sendOpenPathNotification(cached::FilesyncUser& user, PathNodes path) {
  auto event = std::make_shared<daemonpb::OpenPathEvent>();
  for (auto& n : path) *event->add_path_nodes_info() = std::move(n);
  event->set_userid(user.UID());
  // The pipe's own signalling task sends the wake-up: a full wake-up queue never holds a thread.
  if (auto st = user.AGM().Pipe().Publish(std::move(event)); !st)
    return fail(st.error().wrap("failed to put openPathEvent into notification pipe"));
  return {};
}

}  // namespace

// The ordered object keeps the keys in the order they are written here, so moving a line changes
// the output.
nlohmann::ordered_json PathNodeInfoJSON(const daemonpb::PathNodeInfo& node) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Only an empty string is left out. A zero id still has its bytes, so it is written; a node
  // without a version has no "version" key.
  auto bytes = [&](const char* key, const std::string& value) {
    if (!value.empty()) j[key] = base64::encode(value);
  };
  bytes("collUUID", node.colluuid());
  bytes("maintainerUUID", node.maintaineruuid());
  bytes("parentUUID", node.parentuuid());
  bytes("entryUUID", node.entryuuid());
  j["fsType"] = node.fstype();
  bytes("version", node.version());
  j["LastLocalFsUpdate"] = node.lastlocalfsupdate();
  bytes("linkedCollUUID", node.linkedcolluuid());
  bytes("linkedCollRootUUID", node.linkedcollrootuuid());
  j["name"] = node.name();
  j["fileSize"] = node.filesize();
  return j;
}

// The default collection is tested first, so a zero directory id there goes through the directory
// fetch and does not look for a link.
Result<PathNodes> MakeDirFullPathNodesInfo(cached::FilesyncUser& user, const CollectionI& coll, const ID& dirID) {
  if (coll.GetID() == user.DefaultCollectionID()) return makeDirPathNodesForDefaultColl(user, coll, dirID);
  if (dirID.IsZero()) return fromDefaultCollRootToLinkNode(user, coll);
  // A collection with a root id of its own has that root at the head of the fetched path, to be
  // dropped in favour of the link. With a zero root id the path is kept whole.
  return makeDirPathNodesForSharedColl(user, coll, dirID, !coll.RootNodeID().IsZero());
}

Status OpenDirInSkyfold(cached::FilesyncUser& user, const CollectionI& coll, const ID& dirID) {
  auto path = MakeDirFullPathNodesInfo(user, coll, dirID);
  if (!path)
    return fail(path.error().wrap(
        fmt::format("failed to make path nodes info for collection {} and dir {}", coll.GetID().UUID(), dirID.UUID())));
  return sendOpenPathNotification(user, std::move(*path));
}

Status OpenFileInSkyfold(cached::FilesyncUser& user, const CollectionI& coll, const ID& dirID, const ID& fileID,
                         const std::string& fileName) {
  // The directory path and the file record are fetched at the same time. The task holds references
  // to the arguments, which is sound because get() below, or the future's destructor if something
  // throws first, waits for it to end.
  auto dirTask = std::async(std::launch::async, [&] {
    auto path = MakeDirFullPathNodesInfo(user, coll, dirID);
    if (!path)
      return Result<PathNodes>(fail(path.error().wrap(
          fmt::format("failed to make path nodes info for collection {} and dir {}", coll.GetID().UUID(), dirID.UUID()))));
    return path;
  });
  auto file = makeFilePathNodeInfo(user, coll, dirID, fileID, fileName);
  // The task is waited for before either result is looked at; if both failed, the directory's
  // error is the one returned.
  auto path = dirTask.get();
  const std::string context = fmt::format("failed to make path nodes info for collection {}, dir {} and file {}",
                                          coll.GetID().UUID(), dirID.UUID(), fileID.UUID());
  if (!path) return fail(path.error().wrap(context));
  if (!file)
    return fail(file.error()
                    .wrap(fmt::format("failed to make file path node info for collection {}, dir {} and file {}",
                                      coll.GetID().UUID(), dirID.UUID(), fileID.UUID()))
                    .wrap(context));
  // The file closes the chain; its parent was set to dirID, the directory the path leads to.
  path->push_back(std::move(*file));
  return sendOpenPathNotification(user, std::move(*path));
}

}  // namespace zx::webfetch
