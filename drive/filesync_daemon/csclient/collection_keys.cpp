// The requests that obtain and renew collection keys: key sets, group keys, role and ACL role
// key histories, and the rekeying of collection roles.

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/elapsed.hpp"
#include "common/utf8.hpp"
#include "drive/filesync_daemon/cryptorequest/cryptorequest.hpp"
#include "drive/filesync_daemon/csclient/collection_keys.hpp"

#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/grants.hpp"
#include "drive/filesync_daemon/csclient/role_keys.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/names.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace pb = ::collection;
using collection::PermissionKeys;
using collection::PermissionRoleKey;
using collection::PrivateKey;

namespace {

// The part shared by the requests below: the method and the client's API version. The caller adds
// the collection, group, role or sequence number its method needs.
pb::FSRequest newRequest(const Client& c, pb::FSMethod method) {
  pb::FSRequest r;
  r.set_method(method);
  r.set_api_version(c.GetAPIVersion());
  return r;
}

// A role key and the rest of its key-history chain, in the form REKEY carries.
struct NewRoleKey {
  PrivateKey key;
  std::string wrappedLastKey;
};

// Makes the successor of a role's current key. The old private key is wrapped for the new public
// key, so a holder of the new key can open the one before it and so on down the chain. With
// version 1 as the current key the result is version 2 with version 1 sealed inside; opening that
// leads on to version 0.
Result<NewRoleKey> nextRoleKey(pb::FSRole role, const PermissionKeys& keys, std::string_view userID) {
  auto current = collection::FSRoleToKey(role, keys, userID);
  if (!current) return fail(fmt::format("RekeyCollection: missing {} key", pb::FSRole_Name(role)));
  // The new version has to follow the current one directly, since the server answers a rekey made
  // from outdated keys with VERSION_MISMATCH.
  auto next = collection::NewKey(current->Version() + 1);
  if (!next) return fail(next.error());
  // The direction matters: sealing the new key for the old one instead would let somebody who was
  // dropped from the role open its next key.
  auto wrapped = collection::WrapPrivate(*current, *next->Public());
  if (!wrapped) return fail(wrapped.error());
  return NewRoleKey{std::move(*next), std::move(wrapped->wrapped)};
}

}  // namespace

// Lists the user's permissions, has parseRolesHelper open them with the user's key and picks the
// one set asked for. Older versions of a rekeyed role come through the history callback, so one
// call can send several requests.
Result<PermissionKeys> Client::GetCollectionKeys(const ID& collID) {
  auto req = newRequest(*this, pb::PERMISSIONS);
  req.set_seq(0);
  req.set_collection_id(collID.str());
  auto answer = CallAndCheckStatus(req, {});
  if (!answer) return fail(answer.error());
  // Called back by the parser with the newest key of a role. That key both signs the KEY_HISTORY
  // request and opens the first link of the chain.
  auto history = [this](const ID& id, pb::FSRole role, const PrivateKey& latest) {
    return GetRoleKeyHistory(id, role, latest);
  };
  auto sets = parseRolesHelper(answer->permissions().roles(), *GetUserKey(), history, GetUserID());
  if (!sets) return fail(sets.error());
  // The map is local to this call, so the set can be moved out of it and the other sets are
  // dropped.
  if (auto it = sets->find(collID); it != sets->end()) return std::move(it->second);
  // An answer without this collection is no request error. The log gets the collections that could
  // be opened, while the caller gets an error that still matches ErrFailedToParseCollKey and names
  // the collection.
  std::vector<std::string> available;
  for (const auto& [id, set] : *sets) available.push_back(id.UUID());
  logging::UserField(GetUserID()).WithField("availableCollIDs", available).WithField("collID", collID.UUID()).Error("");
  return fail(Error(ErrFailedToParseCollKey, fmt::format("{} for {}", ErrFailedToParseCollKey.text, collID.UUID())));
}

// Finds the group in the user's group listing and opens its private key with the user's key. The
// first entry with a matching id decides: if it can't be opened, decoded or matched to its
// version, the call fails and does not try a later entry.
Result<PrivateKey> Client::GetGroupKey(const ID& groupID) {
  auto req = newRequest(*this, pb::GROUPS);
  req.set_seq(0);
  auto answer = CallAndCheckStatus(req, {});
  if (!answer) return fail(answer.error());
  for (const auto& g : answer->groups().group_info()) {
    if (collection::ToID(g.group_id()) != groupID) continue;
    auto log = logging::UserField(GetUserID());
    // The wrapped key goes with the version of the user key it was sealed for, as the user may
    // hold several versions.
    auto opened = GetUserKey()->Unwrap(g.wrapped_key(), g.user_key_version());
    if (!opened) {
      // The cause is written to the log here; the caller gets just a fixed text that names the
      // failed step.
      log.WithError(opened.error())
          .WithField("uid", groupID.UUID())
          .WithField("keyVersion", g.user_key_version())
          .Error("GetGroupKey: Unwrap");
      return fail("GetGroupKey: Unwrap");
    }
    auto key = collection::DeserializePrivateKey(*opened, GetUserID());
    if (!key) {
      log.WithError(key.error()).Error("GetGroupKey: DecodePrivateKey");
      return fail("GetGroupKey: DecodePrivateKey");
    }
    // The version stored inside the opened key must agree with the one listed beside it. A key of
    // version 1 listed as version 4 is refused, and the log then has 1 under "expected" and 4
    // under "actual".
    if ((*key)->Version() != g.version()) {
      log.WithField("expected", (*key)->Version()).WithField("actual", g.version()).Error("GetGroupKey: Version mismatch");
      return fail("GetGroupKey: Version mismatch");
    }
    return PrivateKey(std::move(*key));
  }
  // Reached when no entry has the id, which includes an empty listing.
  return fail("GetGroupKey: key not found");
}

// Does for a group what GetCollectionKeys does for the user: the group's private key opens the
// role keys. The caller obtains that key from GetGroupKey first, and gets the whole map, so a
// collection the group can't read is simply absent.
Result<std::unordered_map<ID, PermissionKeys>> Client::GetGroupCKeys(const ID& groupID, const PrivateKey& groupKey) {
  auto req = newRequest(*this, pb::GROUP_PERMISSIONS);
  req.set_seq(0);
  req.set_group_id(groupID.str());
  // The group's key signs the request as well as opening the answer.
  auto answer = CallAndCheckStatus(req, {std::make_shared<GroupSigningKey>(groupID, SharedKey(groupKey))});
  if (!answer) return fail(answer.error());
  auto history = [this](const ID& id, pb::FSRole role, const PrivateKey& latest) {
    return GetRoleKeyHistory(id, role, latest);
  };
  return parseRolesHelper(answer->permissions().roles(), groupKey, history, GetUserID());
}

// Fetches the older keys of one role. latestRoleKey has two jobs: it signs the request, and it is
// where parseRoleKeyHistory starts to unwrap the chain. A key the server does not recognise is
// answered with UNAUTHORIZED before there is anything to parse.
Result<PermissionRoleKey> Client::GetRoleKeyHistory(const ID& collID, pb::FSRole role, const PrivateKey& latestRoleKey) {
  auto start = std::chrono::steady_clock::now();
  auto req = newRequest(*this, pb::KEY_HISTORY);
  req.set_collection_id(collID.str());
  req.set_role(role);
  auto answer = CallAndCheckStatus(req, {std::make_shared<SigningKey>(static_cast<FSRole>(role), SharedKey(latestRoleKey))});
  // Taken before the answer is checked, so a failed request is logged with its duration too.
  auto requestMs = MillisSince(start);
  // The common fields are collected once; the three ways out of this method each add their own and
  // write a single record.
  auto log = logging::UserField(GetUserID())
                 .WithField("event", "collection_role_key_history_done")
                 .WithField("collID", collID.UUID())
                 .WithField("role", pb::FSRole_Name(role))
                 .WithField("latestRoleKeyVersion", latestRoleKey.Version())
                 .WithField("requestElapsedMs", requestMs);
  if (!answer) {
    log.WithField("elapsedMs", MillisSince(start))
        .WithError(answer.error())
        .WithField("status", "failed")
        .Error("collection role key history failed");
    return fail(answer.error());
  }
  auto parseStart = std::chrono::steady_clock::now();
  auto keys = parseRoleKeyHistory(latestRoleKey, answer->key_history(), GetUserID());
  // Stays empty when parsing fails, so the failure record shows how many entries arrived but no
  // parsed versions.
  std::vector<std::int64_t> versions;
  if (keys)
    for (const auto& [v, k] : *keys) versions.push_back(v);
  log = log.WithField("parseElapsedMs", MillisSince(parseStart))
            .WithField("keyHistoryEntryCount", answer->key_history_size())
            .WithField("parsedRoleKeyVersions", versions)
            .WithField("elapsedMs", MillisSince(start));
  if (!keys) {
    log.WithError(keys.error()).WithField("status", "failed").Error("collection role key history failed");
    return fail(keys.error());
  }
  log.WithField("status", "success").Info("collection role key history completed");
  return keys;
}

// The counterpart of GetRoleKeyHistory for a role held on an ACL node instead of on the collection
// as a whole. The parsing is the same; the request differs in naming the node and its role.
Result<PermissionRoleKey> Client::GetACLRoleKeyHistory(const ID& collID, const std::optional<PrivateKey>& accessKey,
                                                       const ID& maintainerID, collection::ACLRole role,
                                                       const PrivateKey& latestRoleKey) {
  // Checked first because the access key is dereferenced for signing below; nothing is sent
  // without it.
  if (!accessKey) return fail(ErrAccessKeyNil);
  auto req = newRequest(*this, pb::ACL_KEY_HISTORY);
  req.set_collection_id(collID.str());
  req.mutable_acl_key_history()->set_acl_node_id(maintainerID.str());
  req.mutable_acl_key_history()->set_acl_role(role);
  // Two signatures are attached: the collection's access key, and the node's latest role key tied
  // to that node's id.
  SigningKeys signers{std::make_shared<SigningKey>(FSRole::ACCESS, SharedKey(*accessKey)),
                      std::make_shared<ACLSigningKey>(SharedKey(latestRoleKey), static_cast<ACLRole>(role), maintainerID)};
  auto answer = CallAndCheckStatus(req, signers);
  if (!answer) return fail(answer.error());
  return parseRoleKeyHistory(latestRoleKey, answer->key_history(), GetUserID());
}

// Builds one REKEY request with a new key for each listed role, sealed for the recipients who keep
// that role. Everything is prepared before the single send, so a failure on the way leaves the
// server untouched. The caller's keys are not updated: fetch them again before the next rekey, or
// the same version is offered twice.
Status Client::RekeyCollectionRoleKey(const ID& collID, const PermissionKeys& keys, const collection::RootDirInfo*,
                                      const std::vector<pb::FSRole>& rolesToRekey,
                                      const std::vector<collection::SharedCollectionRecipient>& currentRecipients,
                                      userkeys::UserKeySource*,
                                      const std::map<std::string, std::vector<pb::FSRole>>& rolesToDemoteFromUsers) {
  const std::string userID = GetUserID();
  auto req = newRequest(*this, pb::REKEY);
  req.set_collection_id(collID.str());
  // List a role once. Each pass starts from the unchanged key set, so a repeated role would get
  // two different keys with the same version.
  for (pb::FSRole role : rolesToRekey) {
    auto next = nextRoleKey(role, keys, userID);
    if (!next) return fail(next.error());
    auto* out = req.mutable_rekey()->add_rekey_roles();
    out->set_role(role);
    *out->mutable_public_key() = next->key.Public()->FSRequestKey();
    out->set_wrapped_last_key(next->wrappedLastKey);
    // Leaving a recipient out is how access ends, as nothing here is sealed for them. Someone
    // listed as WRITER and READER but demoted from WRITER gets the new reader key and no new
    // writer key.
    for (const auto& r : currentRecipients) {
      if (std::find(r.Roles.begin(), r.Roles.end(), role) == r.Roles.end()) continue;
      if (auto d = rolesToDemoteFromUsers.find(utf8::ToLower(r.ID));
          d != rolesToDemoteFromUsers.end() && std::find(d->second.begin(), d->second.end(), role) != d->second.end())
        continue;
      // The form of the id tells users from groups: an email address is a user, anything else is
      // looked up as a group.
      if (util::IsEmailAddress(r.ID)) {
        // The whole rekey fails here, because skipping the user would silently take the role from
        // them.
        if (!r.UserKey) return fail(fmt::format("RekeyCollection: no public key for {}", r.ID));
        auto sealed = collection::WrapPrivate(next->key, *r.UserKey->Public());
        if (!sealed) return fail(sealed.error());
        auto* p = out->add_user_acl();
        p->set_user_id(r.ID);
        p->set_wrapped_key(sealed->wrapped);
        p->set_user_key_version(sealed->keyVersion);
        p->set_view_only(r.ViewOnly);
        continue;
      }
      // Looked up for each role the group keeps. An id that is no UUID, or a group that is
      // unknown, ends the rekey before it is sent.
      auto group = groupPublicKey(*this, r.ID);
      if (!group) return fail(group.error());
      const auto& [groupID, groupKey] = *group;
      auto sealed = collection::WrapPrivate(next->key, *groupKey);
      if (!sealed) return fail(sealed.error());
      auto* g = out->add_group_acl();
      g->set_group_id(groupID.str());
      g->set_wrapped_key(sealed->wrapped);
      g->set_group_key_version(sealed->keyVersion);
    }
  }
  // The owner key the caller passed in signs, even when OWNER is among the roles being rekeyed,
  // since the new owner key is only being introduced by this request.
  auto owner = keys.OwnerKey(-1);
  if (!owner) return fail(ErrOwnerKeyNil);
  auto answer = CallAndCheckStatus(req, {std::make_shared<SigningKey>(FSRole::OWNER, SharedKey(*owner))});
  if (!answer) return fail(answer.error());
  return {};
}

// A listing of at most this many entries is enough to write below the parent.
constexpr std::int64_t kParentListingLimit = 500;

// Gathers what a write below a directory needs. The collection record comes from the caller's
// cache, while the parent is listed anew. Protocol 1 uses the collection's own role keys; protocol
// 2 uses those of the ACL node that maintains the parent.
Result<ParentAndKeys> Client::FetchParentAndKeys(const ID& collID, const ID& parentID, const CollCacheFn& getCollCache) {
  auto coll = getCollCache(collID);
  if (!coll) return fail(coll.error());
  // A lookup that succeeds can still yield no record, or one without keys; both are reported as an
  // invalid protocol version.
  if (!*coll || !(*coll)->GetKeys()) return fail(ErrInvalidProtocolVersion);
  const auto& keys = *(*coll)->GetKeys();
  switch ((*coll)->ProtocolVersion()) {
    case 1: {
      auto reader = keys.ReaderKey(-1);
      if (!reader) return fail(ErrReaderKeyNil);
      // Made before the listing, so a missing signing key costs no request.
      auto signers = WriteSignature(keys);
      if (!signers) return fail(signers.error());
      auto parent = FetchDirWithLimit(collID, parentID, reader, false, false, kParentListingLimit);
      if (!parent) return fail(parent.error());
      // The whole reader history is passed, since the directory may have been sealed before a
      // rekey. With reader versions 0 to 2, a directory sealed for 0 still opens, while ReadKey is
      // version 2 for new entries.
      auto parentKey = collection::UnwrapFSKWithKeyVersion(parent->wrapped_dir_key(), keys.ReaderKeys, GetUserID());
      if (!parentKey) return fail(parentKey.error());
      // The listing is moved into the result here, so its wrapped key has to be opened before this
      // point.
      return ParentAndKeys{*reader, std::move(*signers),
                           std::make_shared<const pb::FSMessage_Dir>(std::move(*parent)), std::move(*parentKey)};
    }
    case 2: {
      const auto* v2 = collection::ToV2(**coll);
      if (!v2) return fail(collection::ErrExpectedCollectionV2);
      auto access = keys.AccessKey(-1);
      if (!access) return fail(ErrAccessKeyNil);
      // Listed with the access key, because the node whose reader key applies is known only from
      // the maintainer id in the answer.
      auto parent = FetchDirV2WithLimit(collID, parentID, access, false, false, false, false, kParentListingLimit);
      if (!parent) return fail(parent.error());
      // The node is looked up in the cached tree, so a maintainer that the cached record lacks
      // gives an error, as does a node whose keys the user does not hold.
      auto node = v2->ACLTree.find(collection::ToID(parent->maintainer_id()));
      if (node == v2->ACLTree.end() || !node->second.Keys) return fail(collection::ErrMaintainerACLNodeMissing);
      const auto& nodeKeys = *node->second.Keys;
      auto reader = nodeKeys.ReaderKey(-1);
      if (!reader) return fail(ErrReaderKeyNil);
      // Takes both key sets: the collection's and the node's. Protocol 1 above signs from the
      // collection's alone.
      auto signers = ACLNodeWriteSignature(keys, nodeKeys, node->second.ID);
      if (!signers) return fail(signers.error());
      auto parentKey = collection::UnwrapFSKWithKeyVersion(parent->wrapped_dir_key(), nodeKeys.ReaderKeys, GetUserID());
      if (!parentKey) return fail(parentKey.error());
      return ParentAndKeys{*reader, std::move(*signers),
                           std::make_shared<const pb::FSMessage_Dir>(std::move(*parent)), std::move(*parentKey)};
    }
    default: return fail(ErrInvalidProtocolVersion);
  }
}

}  // namespace zx::csclient
