// How the top of a snapshot gets its name: the protocol-2 collection's root (or the pseudo root
// above the ACL roots that the user sees apart), and the top directory of a directory snapshot,
// whose name lies in its parent's listing on the server.

#include <fmt/format.h>

#include "drive/cli/list_node/steps.hpp"
#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "proto/collections.pb.h"

namespace zx::cli::list_node {

namespace pb = ::collection;
using collection::ID;

namespace {

// The directory as the server has it, without entries, ending with its own path node.
pb::FSMessage_Dir fetchTop(const logging::Entry& log, const Result<pb::FSMessage_Dir>& fetched) {
  if (!fetched) log.WithError(fetched.error()).Fatal(fetched.error().message());
  if (fetched->path().empty()) log.Fatal("top directory has no path node");
  return *fetched;
}

std::string decryptLastPathNode(const logging::Entry& log, const pb::FSMessage_Dir& top, const pb::FSMessage_Dir& parent,
                                const collection::PermissionRoleKey& readerKeys, std::string_view userID) {
  auto key = collection::UnwrapFSKWithKeyVersion(parent.wrapped_dir_key(), readerKeys, userID);
  if (!key) log.WithError(key.error()).Fatal(key.error().message());
  auto name = collection::DecryptFilename(*key, top.path(top.path_size() - 1).name(), userID);
  if (!name) log.WithError(name.error()).Fatal(name.error().message());
  return *name;
}

}  // namespace

bool processRootInfo(const collection::CollectionV2& coll, collection::IndexedSnapshot& snap, IDToName& names) {
  const auto& root = coll.EffectiveRootDir;
  if (!root.ID.IsZero()) {
    names.DirsName[root.ID.UUID()] = root.Name;
    return false;
  }
  const ID pseudo = collection::PseudoRoot().ID;
  for (const auto& [id, node] : coll.ACLTree) {
    if (node.ParentID != pseudo) continue;
    names.DirsName[id.UUID()] = node.Name;
    auto& dir = snap.Dirs[id];
    // A visible ACL root that the snapshot does not list still gets a place under the pseudo
    // root, so that what lies below it is placed too.
    if (!dir) {
      dir = std::make_shared<collection::DirRecord>();
      dir->set_id(id.str());
    }
    dir->set_parent_id(pseudo.str());
  }
  names.DirsName[pseudo.UUID()] = coll.CollectionName();
  auto top = std::make_shared<collection::DirRecord>();
  top->set_id(pseudo.str());
  snap.Dirs[pseudo] = std::move(top);
  return true;
}

std::string decryptTopDirNameV1(csclient::CSClientI& ws, const collection::CollectionV1& coll, const ID& dirID) {
  const std::string userID = ws.GetUserID();
  const auto log = logging::UserField(userID).WithField("dirUUID", dirID.UUID()).WithField("collUUID", coll.ID.UUID());
  if (!coll.Keys) log.Fatal("collection has no keys");
  const auto readerKey = coll.Keys->ReaderKey(-1);
  const auto top = fetchTop(log, ws.FetchDirWithoutEntriesV1(coll.ID, dirID, readerKey));
  const auto parent = ws.FetchDirWithoutEntriesV1(coll.ID, collection::ToID(top.parent_id()), readerKey);
  if (!parent) log.WithError(parent.error()).Fatal(parent.error().message());
  return decryptLastPathNode(log, top, *parent, coll.Keys->GetReaderKeys(), userID);
}

std::string decryptTopDirNameV2(csclient::CSClientI& ws, const collection::CollectionV2& coll, const ID& dirID) {
  const std::string userID = ws.GetUserID();
  const auto log =
      logging::UserField(userID).WithField("dirUUID", dirID.UUID()).WithField("collUUID", coll.GetID().UUID());
  if (!coll.Keys) log.Fatal("collection has no keys");
  const auto accessKey = coll.Keys->AccessKey(-1);
  const auto top = fetchTop(log, ws.FetchDirWithoutEntriesV2(coll.GetID(), dirID, accessKey));
  const ID maintainerID = collection::ToID(top.maintainer_id());
  auto node = coll.ACLTree.find(maintainerID);
  if (node == coll.ACLTree.end() || !node->second.Keys)
    log.Fatal(fmt::format("maintainer {} not found in ACL tree", maintainerID.UUID()));
  const auto& readerKeys = node->second.Keys->ReaderKeys;
  if (maintainerID == dirID) {
    auto name = collection::UnwrapSealContentWithKeyVersion(top.maintainer_scoped_name(), readerKeys);
    if (!name) log.WithError(name.error()).Fatal(fmt::format("Failed to decrypt ACL node dir's name: {}", name.error().message()));
    return *name;
  }
  const ID parentID = collection::ToID(top.parent_id());
  const auto parentLog = log.WithField("parentUUID", parentID.UUID());
  const auto parent = ws.FetchDirWithoutEntriesV2(coll.GetID(), parentID, accessKey);
  if (!parent) parentLog.WithError(parent.error()).Fatal(parent.error().message());
  return decryptLastPathNode(parentLog, top, *parent, readerKeys, userID);
}

}  // namespace zx::cli::list_node
