#pragma once

// The ACL tree of a protocol-2 collection: fetched in one request, checked against the parent
// links the server states, and decrypted node by node with the keys that each node's own grants
// hold for the user. The fetching and per-node requests are methods of `Client` (client.hpp).

#include <functional>
#include <string_view>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"

namespace zx::csclient {

// The name an expunged node carries; its sealed name is not opened.
inline constexpr std::string_view kExpungedNodeName = "expunged-unavailable";

// Decrypts an ACL node directory with keys the caller already holds; the node comes without
// grantees, children and depth.
Result<collection::ACLNode> DecryptACLNodeWithKey(const ::collection::FSMessage_Dir& dir,
                                                  const collection::ACLPermission& keys, std::string_view userID);

// Decrypts every node reached from the tree's roots with decryptNode, checking each node's stated
// ACL parent against the node that lists it. The walk keeps its own stack and refuses a node
// reached twice, since the records are the server's.
using ACLNodeDecryptFn = std::function<Result<collection::ACLNode>(const ::collection::FSMessage_Dir&)>;
Result<collection::ACLTree> DecryptIndexedACLTree(const collection::IndexedACLTree& index,
                                                  const ACLNodeDecryptFn& decryptNode);

// Fetches the collection's tree again and replaces the record's tree with it; nothing else of
// the record changes, and on failure nothing at all.
Status UpdateACLTreeForCollection(Client& client, collection::CollectionV2& coll);

}  // namespace zx::csclient
