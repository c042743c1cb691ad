/*
 * Fetches a collection's ACL tree, indexes its records by id and decrypts them depth first into a
 * map of nodes. decryptedTree joins the steps: GetRawACLTree sends the signed request, the walker
 * follows the entries and checks the parent links, and Client::DecryptACLNode opens each record
 * with keys from its own grants, asking for key history where the reader key was rekeyed. An error
 * at one node gives up the whole tree, so callers get a complete walk or none.
 * UpdateACLTreeForCollection builds on that to keep the old tree when a fetch fails.
 */
#include "drive/filesync_daemon/csclient/acl_tree.hpp"

#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/role_keys.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace pb = ::collection;
using collection::ACLNode;
using collection::ACLPermission;
using collection::ACLTree;
using collection::PermissionKeys;

namespace {

// Walks the tree depth first from its roots. The server's records are outside input: entries
// that lead back to a node already reached would otherwise be followed without end, and a deep
// tree is walked with a stack of our own rather than the thread's.
class treeDecrypter {
 public:
  // Only references to the index and the callback are kept, so both must outlive the walker.
  // decrypt moves the result out, so a walker serves one call.
  treeDecrypter(const collection::IndexedACLTree& index, const ACLNodeDecryptFn& decryptNode)
      : decryptNode_(decryptNode), index_(index) {}

  Result<ACLTree> decrypt() {
    // Each record without a parent directory starts a walk of its own, so the result can hold
    // several roots, such as the collection's root and a node shared from deeper down. The start
    // is picked by parent_id, but close then expects acl_parent_id to be zero too.
    for (const auto& [id, dir] : index_.Dirs) {
      if (!collection::ToID(dir->parent_id()).IsZero()) continue;
      if (auto st = subtree(id); !st) return fail(st.error());
    }
    return std::move(tree_);
  }

 private:
  // A node whose children are being walked.
  struct pending {
    ID expectedParent;
    ID id;
    unsigned depth;
    // Borrowed from the index, which stays unchanged during the walk.
    const pb::FSMessage_Dir* dir;
    ACLNode node;
    // Where to go on in the entries when the walk returns from a child.
    int nextEntry = 0;
  };

  // Decrypts node `id` below `expectedParent`, ready for its children.
  Result<pending> open(const ID& expectedParent, const ID& id, unsigned depth) {
    auto it = index_.Dirs.find(id);
    if (it == index_.Dirs.end()) return fail(fmt::format("missing acl node with id {}", id.UUID()));
    // The id is marked before any decryption, so a loop ends without further key work. Marks last
    // for the whole walk and not just the current path: a node listed by two different parents is
    // refused as well.
    if (!visited_.insert(id).second)
      return fail(fmt::format("acl node {} is reached more than once in the acl tree", id.UUID()));
    auto node = decryptNode_(*it->second);
    if (!node) return fail(node.error());
    return pending{expectedParent, id, depth, it->second.get(), std::move(*node)};
  }

  // Files the node once all its children are filed; gives its name for the parent's list.
  Result<std::string> close(pending& p) {
    // An absent ACL parent reads as the zero ID, which is what subtree expects of a root.
    ID stated = collection::ToID(p.dir->acl_parent_id());
    if (stated != p.expectedParent)
      return fail(fmt::format("server's acl parent id {} mismatches the client's expected acl parent id {}",
                              stated.UUID(), p.expectedParent.UUID()));
    p.node.Depth = p.depth;
    p.node.ParentACLNodeID = p.expectedParent;
    // Copied before the node is moved into the tree, because the parent's child list still needs
    // the name.
    std::string name = p.node.Name;
    tree_.insert_or_assign(p.id, std::move(p.node));
    return name;
  }

  Status subtree(const ID& root) {
    std::vector<pending> stack;
    auto first = open(ID{}, root, 0);
    if (!first) return fail(first.error());
    stack.push_back(std::move(*first));
    // With entries r: a, b and a: c, nodes are opened in the order r, a, c, b and filed in the
    // order c, a, b, r.
    while (!stack.empty()) {
      pending& top = stack.back();
      if (top.nextEntry < top.dir->entries_size()) {
        // The position advances before the child is pushed, so the parent resumes at its next
        // entry. The push may move the stack's storage, so top must not be used after it.
        ID child = collection::ToID(top.dir->entries(top.nextEntry++).id());
        auto next = open(top.id, child, top.depth + 1);
        if (!next) return fail(next.error());
        stack.push_back(std::move(*next));
        continue;
      }
      auto name = close(top);
      if (!name) return fail(name.error());
      // Copied because pop_back destroys the element that top refers to.
      ID done = top.id;
      stack.pop_back();
      // A child is filed before its next sibling is opened, so Children keeps the order of the
      // entries.
      if (!stack.empty()) stack.back().node.Children.push_back({done, std::move(*name)});
    }
    return {};
  }

  const ACLNodeDecryptFn& decryptNode_;
  const collection::IndexedACLTree& index_;
  std::unordered_set<ID> visited_;
  ACLTree tree_;
};

Result<ACLTree> decryptedTree(Client& client, const ID& collID, const PermissionKeys& ckeys, bool includeDeleted) {
  auto raw = client.GetRawACLTree(collID, ckeys, includeDeleted);
  if (!raw) return fail(raw.error());
  // A named local, since the walker refers to it for the whole walk.
  auto index = collection::Index(*raw);
  return DecryptIndexedACLTree(index, [&](const pb::FSMessage_Dir& dir) { return client.DecryptACLNode(collID, ckeys, dir); });
}

}  // namespace

Result<ACLTree> DecryptIndexedACLTree(const collection::IndexedACLTree& index, const ACLNodeDecryptFn& decryptNode) {
  return treeDecrypter(index, decryptNode).decrypt();
}

Result<pb::FSMessage_ACLTree> Client::GetRawACLTree(const ID& collID, const PermissionKeys& ckeys, bool includeDeleted) {
  // Without a read signature from the collection keys the call fails here and nothing is sent.
  auto signers = ReadSignature(ckeys);
  if (!signers) return fail(signers.error());
  pb::FSRequest req;
  req.set_method(pb::ACL_TREE);
  req.set_api_version(GetAPIVersion());
  req.set_collection_id(collID.str());
  req.mutable_acl_tree()->set_include_deleted(includeDeleted);
  req.mutable_acl_tree()->set_include_is_favorite(true);
  auto answer = CallAndCheckStatus(req, *signers);
  if (!answer) return fail(answer.error());
  // An answer without a tree record reads as an empty tree.
  return answer->acl_tree();
}

Result<ACLTree> Client::GetACLTree(const ID& collID, const PermissionKeys& ckeys) {
  return decryptedTree(*this, collID, ckeys, false);
}

Result<ACLTree> Client::GetACLTreeIncludeDeleted(const ID& collID, const PermissionKeys& ckeys) {
  return decryptedTree(*this, collID, ckeys, true);
}

Result<ACLNode> Client::DecryptACLNode(const ID& collID, const PermissionKeys& ckeys, const pb::FSMessage_Dir& dir) {
  const std::string userID = GetUserID();
  ID nodeID = collection::ToID(dir.id());
  auto log = logging::UserField(userID)
                 .WithField("aclNodeID", nodeID.UUID())
                 .WithField("maintainerID", collection::ToID(dir.maintainer_id()).UUID());
  // The name and directory key are opened below with keys from this node's own grants, which only
  // fits a node that maintains itself.
  if (collection::ToID(dir.maintainer_id()) != nodeID) {
    log.Error("maintainer id is not its id");
    return fail("maintainer id is not its id");
  }
  if (dir.acl_size() == 0) {
    log.Error("missing acl keys");
    return fail("missing acl keys");
  }
  auto parsed = ParseAndDecryptACLRoleKeys(userID, *GetUserKey(), dir.acl());
  if (!parsed) {
    log.WithError(parsed.error()).Error("Failed to decrypt ACL node dir's acls");
    return fail(parsed.error());
  }
  auto& [keys, grantees] = *parsed;
  // The name or directory key may still be sealed for an older reader key. With a newest version
  // of 2, the history supplies versions 0 to 2; at version 0 there is nothing older and no request
  // is sent. If the grants hold no reader key for the user, the unwrap below reports the missing
  // version.
  if (auto newest = keys.ReaderKey(-1); newest && newest->Version() > 0) {
    auto history = GetACLRoleKeyHistory(collID, ckeys.AccessKey(-1), nodeID, pb::Node::READER, *newest);
    if (!history) {
      log.WithError(history.error()).Error("Failed to fetch acl node's reader key history");
      return fail(history.error());
    }
    keys.ReaderKeys = std::move(*history);
  }
  auto node = DecryptACLNodeWithKey(dir, keys, userID);
  if (!node) return fail(node.error());
  node->Grantees = std::move(grantees);
  return node;
}

Result<ACLNode> DecryptACLNodeWithKey(const pb::FSMessage_Dir& dir, const ACLPermission& keys, std::string_view userID) {
  ID nodeID = collection::ToID(dir.id());
  auto log = logging::UserField(userID)
                 .WithField("aclNodeID", nodeID.UUID())
                 .WithField("expiration", keys.Expiration)
                 .WithField("deleted", dir.is_deleted())
                 .WithField("expunged", dir.is_expunged());
  // Unwrapped for expunged nodes too, so a caller without a fitting reader key fails even where
  // the name is not opened.
  auto nameKey = collection::UnwrapFSKWithKeyVersion(dir.wrapped_dir_key(), keys.ReaderKeys, userID);
  if (!nameKey) {
    log.WithError(nameKey.error()).Error("Failed to decrypt ACL node dir's name key");
    return fail(nameKey.error());
  }
  ACLNode node;
  if (dir.is_expunged()) {
    node.Name = std::string(kExpungedNodeName);
  } else {
    auto name = collection::UnwrapSealContentWithKeyVersion(dir.maintainer_scoped_name(), keys.ReaderKeys);
    if (!name) {
      log.WithError(name.error()).Error("Failed to decrypt ACL node dir's name");
      return fail(name.error());
    }
    node.Name = std::move(*name);
  }
  node.ID = nodeID;
  node.ParentACLNodeID = collection::ToID(dir.acl_parent_id());
  node.ParentID = collection::ToID(dir.parent_id());
  // A node with no parent directory that is not the collection's root, such as one shared on its
  // own, is placed below the pseudo root. A zero ParentID is thus left to the true root.
  if (node.ParentID.IsZero() && !dir.is_root()) node.ParentID = collection::PseudoRoot().ID;
  // The node gets its own copy of the permission, separate from the caller's object.
  node.Keys = std::make_shared<ACLPermission>(keys);
  node.Version = collection::ToVersion(dir.version());
  node.Starred = dir.is_favorite();
  node.NameKey = std::move(*nameKey);
  node.TrueRoot = dir.is_root();
  node.LeafNode = dir.entries_size() == 0;
  return node;
}

Status UpdateACLTreeForCollection(Client& client, collection::CollectionV2& coll) {
  // A record without collection keys cannot sign the fetch and is reported as the wrong protocol
  // version before anything is sent.
  if (!coll.Keys) return fail(ErrInvalidProtocolVersion);
  auto tree = client.GetACLTree(coll.Attributes.ID, *coll.Keys);
  if (!tree) return fail(tree.error());
  // Assigned only after the full tree was decrypted, so an earlier failure leaves the old one in
  // place.
  coll.ACLTree = std::move(*tree);
  return {};
}

}  // namespace zx::csclient
