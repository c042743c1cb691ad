#include "drive/filesync_daemon/csclient/acl_nodes.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "drive/filesync_daemon/collection/enums.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/parse_entries.hpp"
#include "drive/filesync_daemon/csclient/acl_tree.hpp"
#include "drive/filesync_daemon/csclient/collections_v2.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/request_support.hpp"
#include "drive/filesync_daemon/csclient/rewrap_result.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace pb = ::collection;

namespace {

using collection::kNewest;
constexpr std::int64_t kACLDirPageLimit = 500;

Result<pb::FSRole> collectionRoleOf(int aclRole, bool viewOnly) {
  switch (aclRole) {
    case pb::Node::READER:
      return viewOnly ? pb::VIEWER : pb::READER;
    case pb::Node::WRITER:
      return pb::WRITER;
    case pb::Node::ACL_READER:
      return pb::ACL_VIEWER;
    case pb::Node::ACL_WRITER:
      return pb::SHARER;
    default:
      return fail(fmt::format("invalid acl role {}", aclRole));
  }
}

}  // namespace

Result<pb::FSMessage_Dir> fetchACLDir(Client& ws, const collection::CollectionV2& collV2, const ID& dirID) {
  std::optional<collection::PrivateKey> access;
  if (collV2.Keys) access = collV2.Keys->AccessKey(kNewest);
  return ws.FetchDirV2WithLimit(collV2.GetID(), dirID, access, false, false, true, false, kACLDirPageLimit);
}

Result<std::map<std::string, collection::SharedCollectionRecipient>> NodeGrantsToFSRoles(
    const std::vector<pb::Node_Grant>& nodeGrants, const GetUserKeyFunc& getUserKeyFunc, std::string_view doas) {
  std::map<std::string, collection::SharedCollectionRecipient> out;
  for (const auto& grant : nodeGrants) {
    for (const auto& grantee : grant.grantees()) {
      const std::string id = utf8::ToLower(grantee.user_id());
      auto it = out.find(id);
      if (it == out.end()) {
        collection::SharedCollectionRecipient r;
        r.ID = id;
        r.UserKey = getUserKeyFunc(id, doas);
        r.ViewOnly = grantee.view_only();
        it = out.emplace(id, std::move(r)).first;
      }
      // The carried-over grant ends when the grantee's own does; the first expiry met stands.
      if (it->second.Expiration.empty() && grantee.has_expiration_time())
        it->second.Expiration = grantee.expiration_time();
      const int aclRole = collection::RawEnumField(grant, pb::Node_Grant::kRoleFieldNumber).value_or(pb::Node::READER);
      auto role = collectionRoleOf(aclRole, grantee.view_only());
      if (!role) return fail(role.error());
      it->second.Roles.push_back(*role);
    }
  }
  return out;
}

Result<std::map<std::string, collection::SharedCollectionRecipient>> Client::inheritParentACLNodeGrants(
    const collection::CollectionV2& collV2, const ID& maintainerID, userkeys::UserKeySource& userKeysSource) {
  auto dir = fetchACLDir(*this, collV2, maintainerID);
  if (!dir) return fail(dir.error());
  std::vector<pb::Node_Grant> grants(dir->acl().begin(), dir->acl().end());
  return NodeGrantsToFSRoles(
      grants, [&](std::string_view uid, std::string_view doas) { return userKeysSource.GetUserKey(uid, doas); },
      GetUserID());
}

Result<std::string> nodeNameFromParent(Client& ws, const collection::CollectionV2& collV2,
                                       const pb::FSMessage_Dir& dir, const collection::ACLPermission& maintainerKeys,
                                       const ID& nodeID) {
  auto parent = fetchACLDir(ws, collV2, collection::ToID(dir.parent_id()));
  if (!parent) return fail(parent.error());
  auto entries = collection::ParseEntries(*parent, collV2, maintainerKeys, false, ws.GetUserID());
  if (!entries) return fail(entries.error());
  for (const auto& e : *entries)
    if (e.ID == nodeID) return e.Name;
  return fail("failed to compute nodeName");
}

Status MakeACLNode(const Context& ctx, collection::ProgressBar& bar, Client& ws, const ID& collID, const ID& nodeID,
                   userkeys::UserKeySource& userKeysSource, bool noRewrap, const std::string& trace) {
  auto coll = ws.FetchCollection(collID);
  if (!coll) return fail(coll.error());
  auto v2 = std::dynamic_pointer_cast<collection::CollectionV2>(*coll);
  if (!v2) return fail(collection::ErrExpectedCollectionV2);
  if (v2->ACLTree.contains(nodeID)) return {};

  auto dir = fetchACLDir(ws, *v2, nodeID);
  if (!dir) return fail(dir.error());
  if (dir->acl_size() > 0) return {};

  const ID maintainerID = collection::ToID(std::string_view(dir->maintainer_id()).substr(0, 16));
  auto maintainer = v2->ACLTree.find(maintainerID);
  if (maintainer == v2->ACLTree.end() || !maintainer->second.Keys) return fail(collection::ErrMaintainerACLNodeMissing);
  const auto maintainerKeys = maintainer->second.Keys;

  auto dirKey = collection::UnwrapFSKWithKeyVersion(dir->wrapped_dir_key(), maintainerKeys->ReaderKeys, ws.GetUserID());
  if (!dirKey) return fail(dirKey.error());
  auto name = nodeNameFromParent(ws, *v2, *dir, *maintainerKeys, nodeID);
  if (!name) return fail(name.error());
  const auto version = collection::ToVersion(dir->version());

  if (noRewrap)
    return ws.ConvertNodeToACLNodeSkipRewrap(ctx, bar, *v2, maintainerID, *maintainerKeys, nodeID, version, *name,
                                             *dirKey, userKeysSource, trace);
  return ws.ConvertNodeToACLNode(ctx, bar, *v2, maintainerID, *maintainerKeys, nodeID, version, *name, *dirKey,
                                 userKeysSource, trace);
}

Status Client::ConvertNodeToACLNode(const Context& ctx, collection::ProgressBar& bar, collection::CollectionV2& collV2,
                                    const ID& maintainerID, const collection::ACLPermission& aclMaintainerKeys,
                                    const ID& dirID, const collection::Version& dirVer, const std::string& dirName,
                                    const std::string& dirNameKey, userkeys::UserKeySource& userKeysSource,
                                    const std::string& trace) {
  return convertNodeToACLNode(*this, ctx, bar, collV2, maintainerID, aclMaintainerKeys, dirID, dirVer, dirName,
                              dirNameKey, userKeysSource, false, trace);
}

Status Client::ConvertNodeToACLNodeSkipRewrap(const Context& ctx, collection::ProgressBar& bar,
                                              collection::CollectionV2& collV2, const ID& maintainerID,
                                              const collection::ACLPermission& aclMaintainerKeys, const ID& dirID,
                                              const collection::Version& dirVer, const std::string& dirName,
                                              const std::string& dirNameKey, userkeys::UserKeySource& userKeysSource,
                                              const std::string& trace) {
  return convertNodeToACLNode(*this, ctx, bar, collV2, maintainerID, aclMaintainerKeys, dirID, dirVer, dirName,
                              dirNameKey, userKeysSource, true, trace);
}

Status convertNodeToACLNode(Client& ws, const Context& ctx, collection::ProgressBar& bar,
                            collection::CollectionV2& collV2, const ID& maintainerID,
                            const collection::ACLPermission& aclMaintainerKeys, const ID& dirID,
                            const collection::Version& dirVer, const std::string& dirName,
                            const std::string& dirNameKey, userkeys::UserKeySource& userKeysSource, bool skipRewrap,
                            const std::string& trace) {
  const std::string userID = ws.GetUserID();
  // The directory's name is the user's plain text and stays out of the log.
  const auto log = logging::UserField(userID)
                       .WithField("trace", trace)
                       .WithField("collID", collV2.GetID().UUID())
                       .WithField("dirID", dirID.UUID());
  log.WithField("dirVer", dirVer.UUID())
      .WithField("maintainerID", maintainerID.UUID())
      .WithField("skipRewrap", skipRewrap)
      .Info("starting");
  auto failed = [&](const Error& err, const char* warning) {
    log.WithError(err).Warn(warning);
    return fail(err);
  };

  log.Info("preparing ACL write signature from old maintainer");
  if (!collV2.Keys) return failed(Error(ErrAccessKeyNil), "failed to prepare ACL write signature from old maintainer");
  auto signKeys = ACLNodeACLWriteSignature(*collV2.Keys, aclMaintainerKeys, maintainerID);
  if (!signKeys) return failed(signKeys.error(), "failed to prepare ACL write signature from old maintainer");

  log.Info("generating new ACL node keys");
  auto newKeys = collection::NewACLPermission();
  if (!newKeys) return failed(newKeys.error(), "failed to generate new ACL node keys");

  log.Info("inheriting parent ACL node grants");
  auto inherited = ws.inheritParentACLNodeGrants(collV2, maintainerID, userKeysSource);
  if (!inherited) return failed(inherited.error(), "failed to inherit parent ACL node grants");
  log.WithField("numInheritedRecipients", static_cast<std::int64_t>(inherited->size()))
      .Info("inherited parent ACL node grants");
  std::vector<collection::SharedCollectionRecipient> recipients;
  for (auto& [id, r] : *inherited) recipients.push_back(std::move(r));

  log.Info("preparing node permissions");
  auto permissions = (*newKeys)->ToNodePermissions(userID);
  if (!permissions) return failed(permissions.error(), "failed to prepare node permissions");

  log.Info("preparing ACL node grants");
  std::map<std::string, std::shared_ptr<collection::Grantee>> noGrantees;
  auto grants = PrepareACLNodeGrants(recipients, noGrantees, **newKeys, "", userID);
  if (!grants) return failed(grants.error(), "failed to prepare ACL node grants");

  auto newVer = collection::NewVer();
  if (!newVer) return failed(newVer.error(), "failed to generate new node version");

  log.Info("wrapping dir name key with new ACL reader key");
  auto reader = (*newKeys)->ReaderKey(kNewest);
  if (!reader) return failed(Error(ErrReaderKeyNil), "failed to wrap dir name key");
  auto wrappedDirKey = reader->Public()->Wrap(dirNameKey);
  if (!wrappedDirKey) return failed(wrappedDirKey.error(), "failed to wrap dir name key");

  log.Info("sealing maintainer-scoped name with new ACL reader key");
  auto scopedName = reader->Public()->Wrap(dirName);
  if (!scopedName) return failed(scopedName.error(), "failed to seal maintainer-scoped name");

  auto req = newClientRequest(ws, pb::BULK_UPDATE);
  req.set_collection_id(collV2.GetID().str());
  auto* update = req.mutable_bulk_update()->add_updated_entries();
  update->set_id(dirID.str());
  update->set_old_version(dirVer.str());
  update->set_new_version(newVer->str());
  auto* acl = update->add_changes();
  acl->set_op(pb::FSRequest_Update::ACL);
  for (auto& p : *permissions) *acl->add_new_node_permissions() = std::move(p);
  for (auto& g : *grants) *acl->add_new_node_grants() = std::move(g);
  acl->set_maintainer_id(dirID.str());
  setSealed(*acl->mutable_maintainer_scoped_name(), *scopedName);
  auto* rewrap = update->add_changes();
  rewrap->set_op(pb::FSRequest_Update::REWRAP);
  rewrap->set_read_key_node_id(dirID.str());
  rewrap->mutable_new_dir_key()->set_key_version(wrappedDirKey->keyVersion);
  rewrap->mutable_new_dir_key()->set_wrapped_key(wrappedDirKey->wrapped);

  log.WithField("newVer", newVer->UUID()).Info("sending attach ACL bulk update");
  if (auto sent = ws.CallAndCheckStatus(req, *signKeys); !sent)
    return failed(sent.error(), "attach ACL bulk update failed");
  log.Info("attach ACL bulk update succeeded");

  if (skipRewrap) {
    log.Info("skipRewrap is true; returning after attach ACL update");
    return {};
  }

  log.Info("refreshing ACL tree before rewrap");
  if (auto refreshed = UpdateACLTreeForCollection(ws, collV2); !refreshed)
    return failed(refreshed.error(), "failed to refresh ACL tree before rewrap");

  log.Info("starting content tree rewrap");
  RewrapContentTreeOptions options;
  options.EnableReadKeyFallbackResolution = true;
  if (auto rewrapped = ws.BulkUploadRewrappedContentTree(ctx, bar, collV2, dirID, **newKeys, trace, options);
      !rewrapped)
    return failed(rewrapped.error(), "content tree rewrap failed");
  log.Info("content tree rewrap succeeded");
  return {};
}

Status Client::RenameACLNode(const ID& collID, const ID& nodeID, const collection::Version& nodeVers,
                             const std::string& newName, const collection::Version& newVer,
                             const collection::PrivateKey& nodeReadKey, const SigningKeys& sigKeys,
                             const std::string& parentKey, const collection::Version& parentVers) {
  auto encName = collection::EncryptFilename(parentKey, newName, GetUserID());
  if (!encName) return fail(encName.error());
  auto sealed = nodeReadKey.Public()->Wrap(newName);
  if (!sealed) return fail(sealed.error());
  auto req = newClientRequest(*this, pb::UPDATE);
  req.set_collection_id(collID.str());
  auto* u = req.mutable_update();
  u->set_id(nodeID.str());
  u->set_old_version(nodeVers.str());
  u->set_new_version(newVer.str());
  u->set_new_parent_ver(parentVers.str());
  auto* change = u->add_changes();
  change->set_op(pb::FSRequest_Update::RENAME);
  change->set_new_name(*encName);
  setSealed(*change->mutable_maintainer_scoped_name(), *sealed);
  if (auto sent = CallAndCheckStatus(req, sigKeys); !sent) return fail(sent.error());
  return {};
}

}  // namespace zx::csclient
