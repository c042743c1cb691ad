// The cells of the access reports and the writing of their batches.

#include <fmt/format.h>

#include "drive/filesync_daemon/ediscovery/reports.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::ediscovery {

namespace pb = ::collection;

namespace {

template <class NameOf>
std::string roleWords(std::span<const int> roles, NameOf nameOf) {
  std::string out;
  for (int r : roles) {
    if (!out.empty()) out += ", ";
    std::string name = nameOf(r);
    out += name.empty() ? std::to_string(r) : name;
  }
  return out;
}

std::span<const int> span(const google::protobuf::RepeatedField<int>& r) { return {r.data(), static_cast<std::size_t>(r.size())}; }

std::string nameCell(const std::string& collName, const std::string& aclNodeName) {
  return aclNodeName.empty() ? collName : collName + "\\" + aclNodeName;
}

Status writeBatch(csvRowsWriter& w, const std::vector<csvRow>& rows, std::string_view userID) {
  if (auto st = w.writeRows(rows); !st) {
    logging::UserField(userID).WithField("error", st.error()).Error("Failed to write to csv file");
    return st;
  }
  return {};
}

}  // namespace

std::string getUserRolesStr(std::span<const int> roles) {
  return roleWords(roles, [](int r) { return pb::FSRole_IsValid(r) ? pb::FSRole_Name(r) : std::string(); });
}

std::string getUserACLNodeRolesStr(std::span<const int> roles) {
  return roleWords(roles, [](int r) { return pb::Node_ACLRole_IsValid(r) ? pb::Node_ACLRole_Name(r) : std::string(); });
}

std::optional<collection::PrivateKey> getDecryptionKey(const collection::PermissionKeys& keys,
                                                       std::int64_t keyVersion) {
  switch (keys.ProtocolVersion) {
    case 1: return collection::RoleKeyOfVersion(keys.ReaderKeys, keyVersion);
    case 2: return collection::RoleKeyOfVersion(keys.AccessKeys, keyVersion);
    default: return std::nullopt;
  }
}

std::string UserPermission::GetExpirationTime() const {
  return isACLNode ? userACLInfo->expiration_time() : userInfo->expiration_time();
}
bool UserPermission::GetViewOnly() const { return isACLNode ? userACLInfo->view_only() : userInfo->view_only(); }
bool UserPermission::GetPending() const { return !isACLNode && userInfo->pending(); }
std::string UserPermission::roles() const {
  return isACLNode ? getUserACLNodeRolesStr(span(userACLInfo->acl_roles())) : getUserRolesStr(span(userInfo->roles()));
}

std::array<std::string, 5> parseUser(const pb::FSMessage_User& user, bool isACLNode) {
  return {user.user_id(), user.expiration_time(), user.pending() ? "pending" : "accepted",
          user.view_only() ? "view only" : "not view only",
          isACLNode ? getUserACLNodeRolesStr(span(user.acl_roles())) : getUserRolesStr(span(user.roles()))};
}

Status writeACLReport(const std::vector<ExportOrgData>& exportOrgData, csvRowsWriter& lockedWriter, bool isAclNode,
                      std::string_view userID) {
  std::vector<csvRow> rows;
  for (const auto& record : exportOrgData) {
    const std::string name = nameCell(record.collName, record.aclNodeName);
    for (const auto* user : record.users) {
      auto cells = parseUser(*user, isAclNode);
      csvRow row{record.collID, user->pending() ? "failed decryption (user has not accepted the invite)" : name};
      row.insert(row.end(), cells.begin(), cells.end());
      rows.push_back(std::move(row));
    }
  }
  return writeBatch(lockedWriter, rows, userID);
}

Status writeBulkReport(const std::vector<ExportUserData>& exportUserData, csvRowsWriter& lockedWriter,
                       std::string_view userID) {
  std::vector<csvRow> rows;
  for (const auto& record : exportUserData) {
    const auto& u = record.user;
    rows.push_back({record.userID, record.collID,
                    u.isACLNode ? nameCell(record.collName, record.aclNodeName) : record.collName,
                    u.GetExpirationTime(), u.GetPending() ? "pending" : "accepted",
                    u.GetViewOnly() ? "view only" : "not View Only", u.roles()});
  }
  return writeBatch(lockedWriter, rows, userID);
}

}  // namespace zx::ediscovery
