#include "drive/filesync_daemon/csclient/collections_v2.hpp"

#include "drive/filesync_daemon/collection/frame.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/utf8.hpp"
#include "drive/filesync_daemon/collection/enums.hpp"
#include "drive/filesync_daemon/collection/permission_mapping.hpp"
#include "drive/filesync_daemon/csclient/acl_tree.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/collections.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace pb = ::collection;
using collection::ACLNode;
using collection::ACLPermission;
using collection::Attributes;
using collection::CollectionV2;
using collection::PermissionKeys;
using collection::PrivateKey;
using collection::SharedCollectionRecipient;

namespace {

pb::FSRequest newRequest(const Client& c, pb::FSMethod method, const ID& collID) {
  pb::FSRequest r;
  r.set_method(method);
  r.set_api_version(c.GetAPIVersion());
  r.set_collection_id(collID.str());
  return r;
}

// The key a protocol's collection name is sealed for and read requests are signed with.
struct nameKeys {
  const collection::PermissionRoleKey* keys;
  FSRole role;
  const ErrorKind* missing;
};

Result<nameKeys> nameKeysOf(const PermissionKeys& ckeys) {
  switch (ckeys.ProtocolVersion) {
    case 1: return nameKeys{&ckeys.ReaderKeys, FSRole::READER, &ErrReaderKeyNil};
    case 2: return nameKeys{&ckeys.AccessKeys, FSRole::ACCESS, &ErrAccessKeyNil};
    default: return fail(ErrInvalidProtocolVersion);
  }
}

}  // namespace

ACLNode EffectiveRoot(const collection::ACLTree& tree) {
  const ACLNode* best = nullptr;
  for (const auto& [id, node] : tree) {
    if (!node.TrueRoot) continue;
    if (!best || node.Depth < best->Depth || (node.Depth == best->Depth && id.UUID() < best->ID.UUID())) best = &node;
  }
  return best ? *best : ACLNode{};
}

Result<Attributes> decryptCollectionAttributes(const ID& collID, const collection::PermissionRoleKey& accessKeys,
                                               const pb::Collection_Attributes& attributes) {
  auto name = collection::UnwrapSealContentWithKeyVersion(attributes.name(), accessKeys);
  if (!name) return fail(name.error());
  if (!utf8::Valid(*name)) return fail(ErrCollectionInvalidName);
  Attributes out;
  out.ProtocolVersion = attributes.protocol_version();
  out.Name = std::move(*name);
  out.ID = collID;
  return out;
}

Result<std::vector<pb::Node_Grant>> PrepareACLNodeGrants(
    std::vector<SharedCollectionRecipient>& newGrantees,
    std::map<std::string, std::shared_ptr<collection::Grantee>>& existingGrantees, const ACLPermission& aclPermissions,
    std::string_view expiration, std::string_view userID) {
  auto log = logging::UserField(userID);
  for (auto& r : newGrantees) {
    std::string who = utf8::ToLower(r.ID);
    auto it = existingGrantees.find(who);
    if (it == existingGrantees.end() || !it->second) continue;
    auto& existing = it->second->ACL;
    if (collection::SameRoles(&existing, &r.Roles)) {
      log.WithField("userID", who).WithField("roles", collection::RolesText(r.Roles)).Debug("No new node grants needed");
      continue;
    }
    // A narrower new list never takes roles away here; one role other than READER may be
    // swapped for another.
    if (existing.size() > r.Roles.size() ||
        (existing.size() == r.Roles.size() && !(existing.size() == 1 && existing[0] != pb::READER)))
      r.Roles = existing;
  }

  struct member {
    const SharedCollectionRecipient* recipient;
    bool viewOnly;
  };
  std::map<int, std::vector<member>> byRole;
  for (const auto& r : newGrantees) {
    std::string who = utf8::ToLower(r.ID);
    bool viewOnly = r.ViewOnly;
    for (auto role : r.Roles) {
      if (role == pb::VIEWER) {
        role = pb::READER;
        viewOnly = true;
      }
      auto& members = byRole[role];
      bool listed = std::any_of(members.begin(), members.end(),
                                [&](const member& m) { return utf8::ToLower(m.recipient->ID) == who; });
      if (listed) {
        log.WithField("userID", who).WithField("role", pb::FSRole_Name(role)).Warn("PrepareACLNodeGrants: duplicate role");
        continue;
      }
      members.push_back({&r, viewOnly});
    }
  }

  std::string fallbackExpiration(expiration);
  std::map<std::string, std::vector<std::string>> roleToUsers;
  for (const auto& [role, members] : byRole)
    for (const auto& m : members) roleToUsers[pb::FSRole_Name(static_cast<pb::FSRole>(role))].push_back(m.recipient->ID);
  log.WithField("userID", std::string(userID)).WithField("roleToUsers", fmt::format("{}", roleToUsers))
      .Info("PrepareACLNodeGrants: role grouping");

  std::vector<pb::Node_Grant> grants;
  for (const auto& [role, members] : byRole) {
    auto aclRole = collection::ToNodeACLRole(static_cast<pb::FSRole>(role));
    if (!aclRole) continue;
    auto key = aclPermissions.GetACLRoleKey(-1, *aclRole);
    if (!key) return fail(fmt::format("missing the role key for {}", pb::Node_ACLRole_Name(*aclRole)));
    pb::Node_Grant grant;
    grant.set_role(*aclRole);
    grant.set_key_version(key->Version());
    for (const auto& m : members) {
      const auto& r = *m.recipient;
      auto recipientKey = r.UserKey ? r.UserKey->Public() : nullptr;
      if (!recipientKey) return fail(fmt::format("PrepareACLNodeGrants: no public key for {}", r.ID));
      auto sealed = collection::WrapPrivate(*key, *recipientKey);
      if (!sealed) return fail(sealed.error());
      auto* g = grant.add_grantees();
      g->set_user_id(r.ID);
      g->mutable_grant()->set_key_version(sealed->keyVersion);
      g->mutable_grant()->set_content(std::move(sealed->wrapped));
      g->set_view_only(m.viewOnly);
      const std::string& exp = !r.Expiration.empty() ? r.Expiration : fallbackExpiration;
      if (!exp.empty()) g->set_expiration_time(exp);
    }
    grants.push_back(std::move(grant));
  }
  return grants;
}

pb::FSRequest_Update_Change& AddACLNodeChange(pb::FSRequest_BulkUpdate& bulk, const ID& nodeID,
                                             const collection::Version& oldVersion,
                                             const collection::Version& newVersion, std::vector<pb::Node_Grant> grants) {
  auto* u = bulk.add_updated_entries();
  u->set_id(nodeID.str());
  u->set_old_version(oldVersion.str());
  u->set_new_version(newVersion.str());
  auto* change = u->add_changes();
  change->set_op(pb::FSRequest_Update::ACL);
  for (auto& g : grants) *change->add_new_node_grants() = std::move(g);
  return *change;
}

Result<std::shared_ptr<CollectionV2>> Client::CreateCollectionV2(const collection::InitCollectionI& initCollection) {
  const std::string userID = GetUserID();
  auto aclKeys = collection::NewACLPermission();
  if (!aclKeys) return fail(aclKeys.error());
  auto coll = initCollection.AsCollectionV2();
  if (!coll || !coll->Keys) return fail(ErrInvalidProtocolVersion);
  auto owner = coll->Keys->OwnerKey(-1);
  if (!owner) return fail(ErrOwnerKeyNil);
  auto logViewer = coll->Keys->LogViewerKey(-1);
  if (!logViewer) return fail(ErrLogViewerKeyNil);
  auto& root = coll->EffectiveRootDir;
  root.Keys = *aclKeys;
  auto me = std::make_shared<collection::Grantee>();
  me->ACL = {pb::ACL_VIEWER, pb::SHARER, pb::WRITER, pb::READER};
  root.Grantees = {{utf8::ToLower(userID), me}};

  auto permissions = root.Keys->ToNodePermissions(userID);
  if (!permissions) return fail(permissions.error());
  SharedCollectionRecipient self;
  self.ID = userID;
  self.Roles = {pb::READER, pb::WRITER, pb::SHARER, pb::ACL_VIEWER};
  self.UserKey = GetUserKey();
  std::vector<SharedCollectionRecipient> recipients{self};
  std::map<std::string, std::shared_ptr<collection::Grantee>> none;
  auto grants = PrepareACLNodeGrants(recipients, none, *root.Keys, "", userID);
  if (!grants) return fail(grants.error());

  auto reader = root.Keys->ReaderKey(-1);
  if (!reader) return fail(ErrReaderKeyNil);
  auto sealedName = reader->Public()->Wrap(initCollection.GetName());
  if (!sealedName) return fail(sealedName.error());
  auto sealedRootKey = reader->Public()->Wrap(root.NameKey);
  if (!sealedRootKey) return fail(sealedRootKey.error());

  auto req = newRequest(*this, pb::INIT, initCollection.GetID());
  auto* init = req.mutable_init();
  *init = initCollection.GetInitRequest();
  init->set_root_dir_name(sealedName->wrapped);
  init->set_wrapped_root_dir_key(sealedRootKey->wrapped);
  for (auto& p : *permissions) *init->add_root_dir_permissions() = std::move(p);
  for (auto& g : *grants) *init->add_root_dir_grants() = std::move(g);
  init->set_protocol_version(2);
  init->set_name(initCollection.GetEncCollectionName());
  init->mutable_maintainer_scoped_name()->set_key_version(sealedName->keyVersion);
  init->mutable_maintainer_scoped_name()->set_content(sealedName->wrapped);
  if (auto sent = CallAndCheckStatus(req, {}); !sent) return fail(sent.error());

  if (auto st = ShareLogKeyToAdminGroup(*owner, *logViewer, initCollection.GetName(), initCollection.GetID()); !st)
    return fail(st.error());
  return coll;
}

Result<std::shared_ptr<collection::CollectionI>> Client::FetchCollectionV2(const ID& collID, const PermissionKeys& ckeys) {
  auto attributes = GetCollectionAttributes(collID, ckeys);
  if (!attributes) return fail(attributes.error());
  auto tree = GetACLTree(collID, ckeys);
  if (!tree) return fail(tree.error());
  auto coll = std::make_shared<CollectionV2>();
  coll->Attributes = std::move(*attributes);
  coll->Keys = std::make_shared<PermissionKeys>(ckeys);
  coll->EffectiveRootDir = EffectiveRoot(*tree);
  coll->ACLTree = std::move(*tree);
  logging::UserField(GetUserID()).WithField("collID", collID.UUID()).Info("fetched protocol-2 collection");
  return coll;
}

Result<Attributes> Client::GetCollectionAttributes(const ID& collID, const PermissionKeys& ckeys) {
  auto which = nameKeysOf(ckeys);
  if (!which) return fail(which.error());
  auto newest = collection::RoleKeyOfVersion(*which->keys, -1);
  if (!newest) return fail(*which->missing);
  auto req = newRequest(*this, pb::GET_COLLECTION_ATTRIBUTES, collID);
  auto answer = CallAndCheckStatus(req, {std::make_shared<SigningKey>(which->role, SharedKey(*newest))});
  if (!answer) return fail(answer.error());
  return decryptCollectionAttributes(collID, *which->keys, answer->collection_attributes());
}

Status Client::SetCollectionAttributes(const collection::CollectionI& coll, std::string_view newName) {
  if (!utf8::Valid(newName)) return fail(ErrCollectionInvalidName);
  auto keys = coll.GetKeys();
  if (!keys) return fail(ErrInvalidProtocolVersion);
  std::optional<PrivateKey> sealing;
  Result<SigningKeys> signers = fail(ErrInvalidProtocolVersion);
  switch (coll.ProtocolVersion()) {
    case 1: {
      if (!collection::ToV1(coll)) return fail(ErrInvalidProtocolVersion);
      sealing = keys->ReaderKey(-1);
      if (!sealing) return fail(ErrReaderKeyNil);
      signers = WriteSignature(*keys);
      break;
    }
    case 2: {
      const auto* v2 = collection::ToV2(coll);
      if (!v2) return fail(ErrInvalidProtocolVersion);
      sealing = keys->AccessKey(-1);
      if (!sealing) return fail(ErrAccessKeyNil);
      const auto& root = v2->EffectiveRootDir;
      signers = ACLNodeWriteSignature(*keys, root.Keys ? *root.Keys : ACLPermission{}, root.ID);
      break;
    }
    default: return fail(ErrInvalidProtocolVersion);
  }
  if (!signers) return fail(signers.error());
  auto sealed = sealing->Public()->Wrap(newName);
  if (!sealed) return fail(sealed.error());
  auto req = newRequest(*this, pb::SET_COLLECTION_ATTRIBUTES, coll.GetID());
  req.mutable_collection_attributes()->mutable_name()->set_key_version(sealed->keyVersion);
  req.mutable_collection_attributes()->mutable_name()->set_content(std::move(sealed->wrapped));
  if (auto sent = CallAndCheckStatus(req, *signers); !sent) return fail(sent.error());
  return {};
}

Result<std::vector<pb::FSMessage_User>> Client::FetchCollectionV2Users(const ID& collID,
                                                                        const std::optional<PrivateKey>& ownerKey) {
  if (!ownerKey) return fail(ErrOwnerKeyNil);
  auto answer = Call(newRequest(*this, pb::LIST_USERS, collID), {std::make_shared<SigningKey>(FSRole::OWNER, SharedKey(*ownerKey))});
  switch (collection::AnswerStatus(answer)) {
    case pb::OK: return std::vector<pb::FSMessage_User>(answer.users().begin(), answer.users().end());
    case pb::UNAUTHORIZED: return fail(ErrUnauthorizedCollAccess);
    default: return fail(fmt::format("FetchCollectionUsers.Call status: {}", collection::EnumText(pb::FSStatus_descriptor(), collection::AnswerStatus(answer))));
  }
}

}  // namespace zx::csclient
