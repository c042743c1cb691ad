// The upgrade of a protocol-1 collection to protocol 2: the owner and log-viewer keys carry
// over, a new access key is granted to every user, and the reader keys become the reader keys
// of a new root ACL node whose other roles get fresh keys.

#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/collections_v2.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/request_support.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/names.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace pb = ::collection;

// Builds the whole upgrade locally and sends it as one signed request at the end, so a step that
// fails earlier leaves the server's collection as it was. The collection's keys are fetched first,
// then its users with their public keys; from these come an access-key grant for the collection
// and role grants for the root node. The caller's record receives the fetched keys even when a
// later step fails, but it stays in its protocol-1 form, so the upgraded collection has to be
// fetched again.
Status Client::UpgradeCollectionV1ToV2(collection::CollectionV1& coll, userkeys::UserKeySource& userKeysSource) {
  auto keys = GetCollectionKeys(coll.ID);
  if (!keys) return fail(keys.error());
  coll.Keys = std::make_shared<collection::PermissionKeys>(std::move(*keys));
  // Checked before the users are listed: a member without the owner key stops here, and the same
  // key signs the request below.
  auto owner = coll.Keys->OwnerKey(-1);
  if (!owner) return fail(ErrOwnerKeyNil);

  auto users = FetchCollectionUsers(coll.ID, coll.Keys->ACLViewerKey(-1));
  if (!users) return fail(users.error());
  // Groups keep no grant in a protocol-2 collection; only users are carried over.
  std::vector<collection::SharedCollectionRecipient> recipients;
  for (const auto& u : *users) {
    if (!util::IsEmailAddress(u.user_id())) continue;
    collection::SharedCollectionRecipient r;
    r.ID = u.user_id();
    for (int role : u.roles()) r.Roles.push_back(static_cast<pb::FSRole>(role));
    r.Pending = u.pending();
    r.UserKey = userKeysSource.GetUserKey(u.user_id(), GetUserID());
    // One user without a public key ends the upgrade, since skipping them would silently take away
    // their access.
    if (!r.UserKey) return fail(fmt::format("UpgradeCollectionV1ToV2: no public key of user {}", u.user_id()));
    r.ViewOnly = u.view_only();
    recipients.push_back(std::move(r));
  }

  auto v2 = collection::NewPermissionKeys(2);
  if (!v2) return fail(v2.error());
  v2->OwnerKeys = coll.Keys->OwnerKeys;
  v2->LogViewerKeys = coll.Keys->LogViewerKeys;
  auto access = collection::NewKey(0);
  if (!access) return fail(access.error());
  v2->AddOrUpdateRoleKey(pb::ACCESS, *access);

  if (!coll.RootDirInfo) return fail("UpgradeCollectionV1ToV2: the collection has no root directory");
  const std::string& name = coll.RootDirInfo->Name;
  // The name is sealed twice: here to the access key, and further down to the newest reader key.
  auto sealedName = access->Public()->Wrap(name);
  if (!sealedName) return fail(sealedName.error());

  auto grant = grantRequest(*v2, coll.ID, name, recipients, {pb::ACCESS}, "");
  if (!grant) return fail(grant.error());

  auto root = collection::NewACLPermission();
  if (!root) return fail(root.error());
  (*root)->ReaderKeys.clear();
  // The reader list is empty during this call, so the permissions cover only WRITER, ACL_READER
  // and ACL_WRITER. The collection's own reader keys go in afterwards, in time for the grants.
  auto permissions = (*root)->ToNodePermissions(GetUserID());
  if (!permissions) return fail(permissions.error());
  (*root)->ReaderKeys = coll.Keys->ReaderKeys;

  std::map<std::string, std::shared_ptr<collection::Grantee>> noGrantees;
  // Old roles become node roles here: a user with READER and SHARER is granted READER and
  // ACL_WRITER. With reader keys at versions 0 and 1, the READER grant carries version 1.
  auto grants = PrepareACLNodeGrants(recipients, noGrantees, **root, "", GetUserID());
  if (!grants) return fail(grants.error());

  auto reader = (*root)->ReaderKey(-1);
  if (!reader) return fail(ErrReaderKeyNil);
  auto scopedName = reader->Public()->Wrap(name);
  if (!scopedName) return fail(scopedName.error());

  auto req = newClientRequest(*this, pb::UPGRADE_COLLECTION);
  req.set_collection_id(coll.ID.str());
  auto* up = req.mutable_upgrade();
  up->set_to_version(2);
  setSealed(*up->mutable_name(), *sealedName);
  *up->mutable_access_grant()->mutable_key() = access->Public()->FSRequestKey();
  *up->mutable_access_grant()->mutable_grant() = std::move(*grant);
  for (auto& p : *permissions) *up->add_root_dir_permissions() = std::move(p);
  for (auto& g : *grants) *up->add_root_dir_grants() = std::move(g);
  setSealed(*up->mutable_maintainer_scoped_name(), *scopedName);
  if (auto sent = CallAndCheckStatus(req, roleSigner(FSRole::OWNER, *owner)); !sent) return fail(sent.error());
  return {};
}

}  // namespace zx::csclient
