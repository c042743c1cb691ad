/*
 * Builds and sends the request that shares a collection with users and groups. Client::Grant picks
 * the role key that signs the request, has grantRequest assemble the content, and sends it in one
 * call. For each recipient and role, grantRequest goes through sealRoleKey, which wraps the role
 * key for the recipient's public key and has the sharer's own user key sign a statement about the
 * result. Two signatures are thus involved: one by the user for each sealed key, one by the role
 * over the request. Any failure while building returns before anything is sent, so no partial
 * grant goes out.
 */
#include "drive/filesync_daemon/csclient/grants.hpp"

#include <fmt/format.h>

#include "drive/filesync_daemon/collection/grant_statement.hpp"

#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/request_support.hpp"
#include "drive/filesync_daemon/cryptorequest/cryptorequest.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/names.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace pb = ::collection;

namespace {

using collection::kNewest;

// VIEWER travels as READER; the view-only flag says the rest.
pb::FSRole sentRole(pb::FSRole role) { return static_cast<pb::FSRole>(collection::SentRole(role)); }

}  // namespace

Result<std::pair<std::string, std::string>> generateKeySignature(const ID& cID, const PrivateKeyI& signingKey,
                                                                 std::string_view wrapped, std::string_view recipient,
                                                                 std::uint64_t recipientKeyVersion,
                                                                 std::string_view role,
                                                                 std::uint64_t wrappedKeyVersion) {
  pb::FSRole roleNumber;
  // The role arrives as its schema name, such as "READER", and the statement takes its number; an
  // unknown name fails here, before anything is signed.
  if (!pb::FSRole_Parse(std::string(role), &roleNumber)) return fail(fmt::format("unknown role {}", role));
  std::string text = collection::GrantStatement(recipient, recipientKeyVersion, cID.UUID(), roleNumber,
                                                wrappedKeyVersion, wrapped);
  auto signature = signingKey.Sign(text);
  if (!signature) return fail(signature.error());
  // The text is returned with the signature so that a caller can see exactly what was signed;
  // sealRoleKey keeps just the signature.
  return std::pair{std::move(text), std::move(signature->signature)};
}

namespace {

// A role key sealed for a recipient's public key, and the sharer's signature over what was sealed.
struct sealedRoleKey {
  std::string wrapped, signature;
  std::uint64_t recipientKeyVersion = 0;
};
Result<sealedRoleKey> sealRoleKey(const PrivateKeyI& sharerSignKey, const collection::PublicKeyI& recipientKey,
                                  std::string_view recipient, const ID& collID, pb::FSRole role,
                                  const collection::PrivateKey& roleKey) {
  // Wrapping has to come first: the signature covers the wrapped bytes and the recipient key
  // version that the wrap reports.
  auto wrapped = collection::WrapPrivate(roleKey, recipientKey);
  if (!wrapped) return fail(wrapped.error());
  // Two key versions go into the statement and must not be swapped: the recipient's, which opens
  // the wrap, and the role key's own, which says what is inside.
  auto signature = generateKeySignature(collID, sharerSignKey, wrapped->wrapped, recipient, wrapped->keyVersion,
                                        pb::FSRole_Name(role), roleKey.Version());
  if (!signature) return fail(signature.error());
  return sealedRoleKey{std::move(wrapped->wrapped), std::move(signature->second), wrapped->keyVersion};
}

}  // namespace

// The role is written and signed as given, so a view-only grant must arrive here already turned
// into READER, with viewOnly set beside it.
Result<std::pair<pb::FSRequest_Grant_User_RoleInfo, std::uint64_t>> userGrantRequest(
    const PrivateKeyI& sharerSignKey, const collection::SharedCollectionRecipient& recipient, const ID& collID,
    pb::FSRole role, const collection::PrivateKey& roleKey, bool viewOnly) {
  // A recipient may come without a public key, for which nothing can be sealed; checked before the
  // pointer is followed.
  if (!recipient.UserKey) return fail(fmt::format("no public key of user {}", recipient.ID));
  auto sealed = sealRoleKey(sharerSignKey, *recipient.UserKey->Public(), recipient.ID, collID, role, roleKey);
  if (!sealed) return fail(sealed.error());
  pb::FSRequest_Grant_User_RoleInfo info;
  info.set_role(role);
  info.set_signature(std::move(sealed->signature));
  info.set_wrapped_key(std::move(sealed->wrapped));
  info.set_view_only(viewOnly);
  return std::pair{std::move(info), sealed->recipientKeyVersion};
}

// Sealed in the same way as for a user. The version returned beside the record is the one the
// caller must put on the group entry, since the record itself has no place for it here.
Result<std::pair<pb::FSRequest_Grant_RoleInfo, std::uint64_t>> groupGrantRequest(
    const PrivateKeyI& sharerSignKey, const collection::PublicKeyI& groupPubKey, std::string_view groupID,
    const ID& collID, pb::FSRole role, const collection::PrivateKey& roleKey) {
  auto sealed = sealRoleKey(sharerSignKey, groupPubKey, groupID, collID, role, roleKey);
  if (!sealed) return fail(sealed.error());
  pb::FSRequest_Grant_RoleInfo info;
  info.set_role(role);
  info.set_signature(std::move(sealed->signature));
  info.set_wrapped_key(std::move(sealed->wrapped));
  return std::pair{std::move(info), sealed->recipientKeyVersion};
}

Result<std::pair<ID, std::shared_ptr<const collection::PublicKeyI>>> groupPublicKey(const Client& c,
                                                                                   std::string_view groupUUID) {
  auto info = cryptorequest::FetchGroupInfo(c.Config().CryptoAddress(), c.GetUserID(), groupUUID);
  if (!info) return fail(info.error());
  auto key = collection::DecodePublicKey(*info);
  if (!key) return fail(key.error());
  // The id is parsed from the text the caller gave, not taken from the service's answer, so text
  // that is no UUID fails here even if a key was found.
  auto id = collection::UUIDToID(groupUUID);
  if (!id) return fail(id.error());
  return std::pair{*id, std::move(*key)};
}

Result<pb::FSRequest_Grant> Client::grantRequest(const collection::PermissionKeys& keys, const ID& collID,
                                                 const std::string& collName,
                                                 const std::vector<collection::SharedCollectionRecipient>& recipients,
                                                 const std::vector<pb::FSRole>& grantingRoles,
                                                 const std::string& expiration) {
  const std::string userID = GetUserID();
  auto sharer = GetUserKey();
  if (!sharer) return fail("missing a sign key");
  pb::FSRequest_Grant grant;
  // The granted roles are listed once for the whole request, each with the version of the key
  // being shared, whatever the number of recipients. A role whose key the sharer lacks ends the
  // call before any recipient is handled.
  for (auto role : grantingRoles) {
    auto key = collection::FSRoleToKey(role, keys, userID);
    if (!key) return fail(fmt::format("grant: don't have {} key", pb::FSRole_Name(role)));
    auto* r = grant.add_roles();
    r->set_role(sentRole(role));
    r->set_version(key->Version());
  }
  const auto log = logging::UserField(userID);
  for (const auto& recipient : recipients) {
    // The form of the id decides the kind of recipient: an email address is a user, anything else
    // is taken as a group's UUID.
    if (util::IsEmailAddress(recipient.ID)) {
      if (!recipient.UserKey) return fail(fmt::format("no public key of user {}", recipient.ID));
      // The collection name is wrapped for the recipient as well, once per user; the key version
      // this wrap reports is the one recorded for the user's entry.
      auto name = recipient.UserKey->Public()->Wrap(collName);
      if (!name) return fail(name.error());
      auto* user = grant.add_users();
      user->set_user_id(recipient.ID);
      user->set_key_version(name->keyVersion);
      user->set_enc_collection_name(std::move(name->wrapped));
      for (auto role : grantingRoles) {
        // Read from the role as requested, because sentRole turns VIEWER into READER and the
        // difference would be lost. VIEWER is thus sent as READER with the flag true, and READER
        // as READER with it false.
        const bool viewOnly = role == pb::VIEWER;
        if (viewOnly) log.Info(fmt::format("Granting view only permission for {}", recipient.ID));
        const auto granted = sentRole(role);
        auto key = collection::FSRoleToKey(granted, keys, userID);
        if (!key) return fail(fmt::format("Grant: don't have {} key", pb::FSRole_Name(granted)));
        auto info = userGrantRequest(*sharer, recipient, collID, granted, *key, viewOnly);
        if (!info) return fail(info.error());
        *user->add_role_info() = std::move(info->first);
      }
      if (!expiration.empty()) user->set_expiration_time(expiration);
      continue;
    }
    // Fetched once per group and used for all of its roles.
    auto group = groupPublicKey(*this, recipient.ID);
    if (!group) return fail(group.error());
    const auto& [groupID, groupKey] = *group;
    // Groups get one record per role, where a user gets one record holding all roles. Granting two
    // roles to one user and one group gives one user entry with two role infos and two group
    // entries with one each.
    for (auto role : grantingRoles) {
      if (role == pb::VIEWER) log.Info(fmt::format("Granting view only permission for groupID {}", recipient.ID));
      const auto granted = sentRole(role);
      auto key = collection::FSRoleToKey(granted, keys, userID);
      if (!key) return fail(fmt::format("Grant: don't have {} key", pb::FSRole_Name(granted)));
      // The statement names the group by the UUID text of the parsed id, not by the text the
      // caller passed in.
      auto roleInfo = groupGrantRequest(*sharer, *groupKey, groupID.UUID(), collID, granted, *key);
      if (!roleInfo) return fail(roleInfo.error());
      auto name = groupKey->Wrap(collName);
      if (!name) return fail(name.error());
      auto* record = grant.add_groups();
      record->set_group_id(groupID.str());
      record->set_key_version(roleInfo->second);
      record->set_enc_collection_name(std::move(name->wrapped));
      *record->add_role_info() = std::move(roleInfo->first);
    }
  }
  return grant;
}

Status Client::Grant(const collection::PermissionKeys& keys, const ID& collID, const std::string& collName,
                     const std::vector<collection::SharedCollectionRecipient>& recipients,
                     const std::vector<pb::FSRole>& grantingRoles, const std::string& expiration) {
  std::optional<collection::PrivateKey> signKey;
  FSRole signRole = FSRole::SHARER;
  // The protocol version decides which role may sign the request: SHARER in version 1, ACCESS in
  // version 2. Key and role must change together, since the envelope states the role that the key
  // signs as.
  switch (keys.ProtocolVersion) {
    case 1:
      signKey = keys.SharerKey(kNewest);
      break;
    case 2:
      signKey = keys.AccessKey(kNewest);
      signRole = FSRole::ACCESS;
      break;
    default:
      return fail(fmt::format("unsupported protocol version: {}", keys.ProtocolVersion));
  }
  // Checked before the request is built, which spares the wrapping and the group lookups when it
  // could not be signed anyway.
  if (!signKey) return fail("missing a sign key");
  auto grant = grantRequest(keys, collID, collName, recipients, grantingRoles, expiration);
  if (!grant) return fail(grant.error());
  auto req = newClientRequest(*this, pb::GRANT);
  req.set_collection_id(collID.str());
  *req.mutable_grant() = std::move(*grant);
  if (auto sent = CallAndCheckStatus(req, roleSigner(signRole, *signKey)); !sent) return fail(sent.error());
  return {};
}

}  // namespace zx::csclient
