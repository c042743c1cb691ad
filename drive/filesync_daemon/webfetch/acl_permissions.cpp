/*
 * Turns permission requests into new role keys and grants on an ACL node and every ACL node below
 * it. The requests are first split into losses and additions; the run then fetches the collection,
 * gives newcomers the ACCESS key and builds one change per node. For each node the rekey comes
 * first, then the grantee lists, then the grants, since the grants are made from the renewed key
 * set. The signing keys gathered on the way, old and new, sign the single bulk update sent at the
 * end.
 */
#include "drive/filesync_daemon/webfetch/acl_permissions.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/collections_v2.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/request_support.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/webfetch/acl_permission_parts.hpp"

namespace zx::webfetch {

namespace pb = ::collection;
using collection::ID;

namespace {

using collection::kNewest;

// The signing key gets its own copy of the private key, so it does not depend on the caller's
// object staying alive.
std::shared_ptr<const csclient::SigningKeyI> aclSigningKey(const collection::PrivateKey& key, csclient::ACLRole role,
                                                           const ID& maintainerID) {
  return std::make_shared<csclient::ACLSigningKey>(std::make_shared<collection::PrivateKey>(key), role, maintainerID);
}

}  // namespace

Status UpdateUsersACLPermissions(csclient::CSClientI& ws, const PermissionRequests& requests, const ID& collID,
                                 const ID& dirID, userkeys::UserKeySource& userKeysSource) {
  const auto losses = requestedLosses(requests);
  return updateUsersACLPermissions(ws, collID, dirID, losses.rolesToRekey, losses.rolesToDemoteFromUsers,
                                   rolesToAddToUsers(requests), losses.dropped, userKeysSource);
}

Status updateUsersACLPermissions(csclient::CSClientI& ws, const ID& collID, const ID& nodeID,
                                 const collection::FSRoles& rolesToRekey, const rolesByUser& rolesToDemoteFromUsers,
                                 const rolesByUser& rolesToAddToUsers,
                                 const std::vector<std::string>& recipientsToBeUnshared,
                                 userkeys::UserKeySource& userKeysSource) {
  const std::string userID = ws.GetUserID();
  auto fetched = ws.FetchCollection(collID);
  if (!fetched) return fail(fetched.error());
  // A copy of this run's own: the new keys live in it until the bulk update carries them.
  auto coll = std::dynamic_pointer_cast<collection::CollectionV2>(*fetched);
  // The cast gives null for a protocol-1 collection, which ends the run before anything is sent.
  if (!coll) return fail(collection::ErrExpectedCollectionV2);
  auto top = coll->ACLTree.find(nodeID);
  if (top == coll->ACLTree.end() || !top->second.Keys) return fail(collection::ErrACLNodeNotFound);
  // Taken before the loop below, which renews keys in this same key set: the server has to be
  // shown the keys it knows now, not the ones this request introduces.
  auto signKeys = csclient::ACLNodeACLWriteSignature(*coll->Keys, *top->second.Keys, nodeID);
  if (!signKeys) return fail(signKeys.error());

  // Lower-cased because the set is matched against the IDs of the grantee tables, where spelling
  // must agree exactly.
  std::set<std::string> unshareRecipients;
  for (const auto& r : recipientsToBeUnshared) unshareRecipients.insert(utf8::ToLower(r));
  const csclient::GetUserKeyFunc getUserKey = [&](std::string_view id, std::string_view doas) {
    return userKeysSource.GetUserKey(id, doas);
  };

  // Node grants are of no use to users who cannot open the collection itself.
  const auto newcomers = firstTimeGrantees(top->second.Grantees, rolesToAddToUsers, getUserKey, userID);
  // Newcomers are judged by the top node's grantees. The request goes out even when the list is
  // empty, and it is separate from the bulk update, so a failure further down does not take it
  // back.
  if (auto granted = ws.Grant(*coll->Keys, collID, coll->CollectionName(), newcomers, {pb::ACCESS}, ""); !granted)
    return granted;

  auto descendants = coll->AllDescendants(nodeID);
  if (!descendants) return fail(descendants.error());
  std::vector<ID> nodeIDs(descendants->begin(), descendants->end());
  // The descendants come without the node itself, so it is added last: for docs with inner below
  // it the order is inner, docs.
  nodeIDs.push_back(nodeID);

  auto req = csclient::newClientRequest(ws, pb::BULK_UPDATE);
  req.set_collection_id(collID.str());
  for (const auto& id : nodeIDs) {
    auto found = coll->ACLTree.find(id);
    if (found == coll->ACLTree.end() || !found->second.Keys) return fail(collection::ErrACLNodeNotFound);
    auto& node = found->second;
    // Renews the keys inside node.Keys, so it has to run before PrepareACLNodeGrants; otherwise
    // the grants would hand out the replaced keys.
    auto rekeyed = rekeyNodePermissions(rolesToRekey, node, userID);
    if (!rekeyed) return fail(rekeyed.error());
    signKeys->insert(signKeys->end(), rekeyed->signingKeys.begin(), rekeyed->signingKeys.end());

    auto grantees = updatedGrantees(node.Grantees, unshareRecipients, rolesToDemoteFromUsers, rolesToAddToUsers,
                                    getUserKey, userID);
    // Computed again for this node, because a user who is new to the top node may already hold
    // roles on one below it, or the other way round.
    auto newcomersHere = firstTimeGrantees(node.Grantees, rolesToAddToUsers, getUserKey, userID);
    grantees.insert(grantees.end(), newcomersHere.begin(), newcomersHere.end());
    auto newVer = collection::NewVer();
    if (!newVer) return fail(newVer.error());
    granteeTable noGrantees;
    auto grants = csclient::PrepareACLNodeGrants(grantees, noGrantees, *node.Keys, "", userID);
    if (!grants) return fail(grants.error());
    // After an ACL_WRITER rekey the request carries the previous key and the new one.
    auto writer = node.Keys->ACLWriterKey(kNewest);
    if (!writer) return fail(csclient::ErrACLWriterKeyNil);
    // If ACL_WRITER was not renewed, this is simply the key the node already had. Every node
    // contributes its own, tied to its own ID.
    signKeys->push_back(aclSigningKey(*writer, csclient::ACLRole::ACL_WRITER, id));

    // The change names the version that was fetched and the one that replaces it, and the new
    // permissions join the grants in the same change.
    auto& change = csclient::AddACLNodeChange(*req.mutable_bulk_update(), id, node.Version, *newVer, std::move(*grants));
    for (auto& p : rekeyed->permissions) *change.add_new_node_permissions() = std::move(p);
  }

  const auto count = static_cast<std::int64_t>(nodeIDs.size());
  // Passing the limit is logged but does not split or stop the request: 2 nodes with a limit of 1
  // still go out together.
  if (const auto limit = ws.GetMaxBulkUpdateActions(); count > limit)
    logging::UserField(userID).Warn(
        fmt::format("{} acl node updates to be processed exceed the limit of {}", count, limit));
  if (auto sent = ws.CallAndCheckStatus(req, *signKeys); !sent) return fail(sent.error());
  return {};
}

Result<nodeRekey> rekeyNodePermissions(const collection::FSRoles& rolesToRekey, collection::ACLNode& n,
                                       std::string_view userID) {
  nodeRekey out;
  // Roles without a counterpart on ACL nodes are skipped, so the result can hold fewer keys than
  // roles asked for, or none.
  for (auto role : rolesToRekey) {
    auto aclRole = collection::ToNodeACLRole(role);
    if (!aclRole) continue;
    // Must be read before the rekey, after which the newest key is the new one. With version 1 in
    // place, previous is 1 and the permission carries 2.
    auto previous = n.Keys->GetACLRoleKey(kNewest, *aclRole);
    auto permission = n.Keys->RekeyRoleKey(*aclRole, userID);
    if (!permission) return fail(permission.error());
    out.permissions.push_back(std::move(*permission));
    out.signingKeys.push_back(aclSigningKey(*previous, static_cast<csclient::ACLRole>(*aclRole), n.ID));
  }
  return out;
}

}  // namespace zx::webfetch
