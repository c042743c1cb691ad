/*
 * Turns a rewrap order into one bulk call on the client, after checking the node against the
 * collection copy held since construction. Execution and the root lookup both read that copy, so
 * changes made on the server later are not seen here. Teardown ends the context that a running
 * rewrap was started with.
 */
#include <fmt/format.h>

#include "drive/cli/rewrap/rewrap.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/rewrap_result.hpp"

namespace zx::cli::rewrap {

Rewrapper::Rewrapper(Cancellable stopper, std::string userID, collection::CollectionV2 targetCollV2,
                     std::shared_ptr<csclient::CSClientI> ws)
    : stopper_(std::move(stopper)), userID_(std::move(userID)), ws_(std::move(ws)), targetCollV2_(std::move(targetCollV2)) {}

std::unique_ptr<Rewrapper> NewRewrapper(Cancellable stopper, std::string userID, collection::CollectionV2 targetCollV2,
                                        std::shared_ptr<csclient::CSClientI> ws) {
  return std::make_unique<Rewrapper>(std::move(stopper), std::move(userID), std::move(targetCollV2), std::move(ws));
}

Status Rewrapper::Execute(const std::string& sessionID, const ID& nodeID) {
  return ExecuteWithOptions(sessionID, nodeID, ExecuteOptions{});
}

Status Rewrapper::ExecuteWithOptions(const std::string& sessionID, const ID& nodeID, const ExecuteOptions& options) {
  // The entry must also carry keys, as they are what the content is re-encrypted for and are
  // dereferenced below.
  auto node = targetCollV2_.ACLTree.find(nodeID);
  if (node == targetCollV2_.ACLTree.end() || !node->second.Keys)
    return fail(Error(fmt::format("cannot find the node in the acl tree {}", nodeID.String())));

  csclient::RewrapContentTreeOptions opts;
  // Only a rewrap of the whole collection also takes the ACL nodes below along; below a shared
  // folder, the nodes further down keep their own keys.
  const auto& root = targetCollV2_.EffectiveRootDir;
  // Both halves matter: an effective root that is only a shared folder matches root.ID but is no
  // true root, so its descendant nodes stay out.
  opts.RewrapDescendantACLNodes = nodeID == root.ID && root.IsTrueRoot();
  opts.EnableReadKeyFallbackResolution = true;
  opts.DryRun = options.DryRun;
  opts.Scope = csclient::RewrapScopeContentTree;

  collection::ProgressBar silent(1);
  return ws_->BulkUploadRewrappedContentTree(stopper_.ctx, silent, targetCollV2_, nodeID, *node->second.Keys,
                                             sessionID, opts);
}

Result<ID> Rewrapper::RootNodeID() const {
  const ID& root = targetCollV2_.EffectiveRootDir.ID;
  // A zero ID means the user has no single root to work from, which is reported apart from a root
  // that is missing in the tree.
  if (root.IsZero()) return fail(Error("root node is not available from acl tree"));
  if (!targetCollV2_.ACLTree.contains(root))
    return fail(Error(fmt::format("root node {} is not available from acl tree", root.String())));
  return root;
}

void Rewrapper::Teardown() {
  // Cancelled first, so that a rewrap still running finds its context ended by the time its client
  // stops.
  stopper_.cancel();
  ws_->Stop();
}

}  // namespace zx::cli::rewrap
