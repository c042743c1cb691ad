// The organisation's admin group and the log-viewer key every new collection grants it.

#include <fmt/format.h>

#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/cryptorequest/cryptorequest.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/grants.hpp"
#include "drive/filesync_daemon/csclient/request_support.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace pb = ::collection;

namespace {

// The server names the group, but the log-viewer key must reach only the group that the local
// crypto service knows as the organisation's admins, under the key it holds for that group.
Status checkAdminGroup(const Client& c, const ID& groupID, const pb::FSMessage_PublicKey& serverKey) {
  const std::string crypto = c.Config().CryptoAddress();
  auto adminID = cryptorequest::FetchAdminID(crypto, c.GetUserID());
  if (!adminID) return fail(adminID.error());
  if (*adminID != groupID)
    return fail(fmt::format("the server's admin group {} is not the organisation's admin group {}", groupID.UUID(),
                            adminID->UUID()));
  auto known = cryptorequest::FetchGroupInfo(crypto, c.GetUserID(), groupID.UUID());
  if (!known) return fail(known.error());
  if (known->PublicKey != serverKey.public_key() || known->Version != serverKey.version())
    return fail(fmt::format("the server's key of admin group {} is not the one the crypto service holds",
                            groupID.UUID()));
  return {};
}

}  // namespace

Result<std::optional<pb::FSMessage_AdminGroupInfo>> Client::GetAdminGroup() {
  auto answer = CallAndCheckStatus(newClientRequest(*this, pb::ADMIN_GROUP_INFO), {});
  if (!answer) return fail(answer.error());
  if (!answer->has_admin_group_info()) return std::optional<pb::FSMessage_AdminGroupInfo>();
  return std::optional(answer->admin_group_info());
}

Status Client::ShareLogKeyToAdminGroup(const collection::PrivateKey& ownerKey,
                                       const collection::PrivateKey& logViewerKey, const std::string& collName,
                                       const ID& collID) {
  auto admin = GetAdminGroup();
  if (!admin) return fail(admin.error());
  if (!*admin || !(*admin)->has_group_key()) return {};
  const auto& info = **admin;
  if (info.group_id().size() != ID::size())
    return fail(fmt::format("admin group id must be {} bytes, got {}", ID::size(), info.group_id().size()));
  const ID groupID = collection::ToID(info.group_id());
  auto groupKey = collection::DecodePublicKey(collection::FSMessagePublicKey(info.group_key()));
  if (!groupKey) return fail(groupKey.error());
  if (auto checked = checkAdminGroup(*this, groupID, info.group_key()); !checked) return checked;

  auto sharer = GetUserKey();
  if (!sharer) return fail("missing a sign key");
  auto roleInfo = groupGrantRequest(*sharer, **groupKey, groupID.UUID(), collID, pb::LOG_VIEWER, logViewerKey);
  if (!roleInfo) return fail(roleInfo.error());
  auto name = (*groupKey)->Wrap(collName);
  if (!name) return fail(name.error());

  auto req = newClientRequest(*this, pb::GRANT);
  req.set_collection_id(collID.str());
  auto* grant = req.mutable_grant();
  auto* role = grant->add_roles();
  role->set_role(pb::LOG_VIEWER);
  role->set_version(logViewerKey.Version());
  auto* group = grant->add_groups();
  group->set_group_id(info.group_id());
  group->set_key_version(roleInfo->second);
  group->set_enc_collection_name(std::move(name->wrapped));
  *group->add_role_info() = std::move(roleInfo->first);
  if (auto sent = CallAndCheckStatus(req, roleSigner(FSRole::OWNER, ownerKey)); !sent) return fail(sent.error());
  return {};
}

Result<std::vector<pb::FSMessage_Share>> Client::FetchShares() {
  auto answer = CallAndCheckStatus(newClientRequest(*this, pb::FETCH_SHARES), {});
  if (!answer) return fail(answer.error());
  return std::vector<pb::FSMessage_Share>(answer->shares().begin(), answer->shares().end());
}

Status Client::HandleShare(const ID& shareID, bool accept) {
  auto req = newClientRequest(*this, pb::HANDLE_SHARE);
  req.set_id(shareID.str());
  req.set_accept(accept);
  if (auto sent = CallAndCheckStatus(req, {}); !sent) return fail(sent.error());
  return {};
}

}  // namespace zx::csclient
