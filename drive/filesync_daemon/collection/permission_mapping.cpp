/*
 * Converts between permission texts, update texts, requests and role lists by fixed tables and
 * comparisons. For a change, permissionRequest turns the update into a request,
 * GetPermissionChangeRequests groups users by it, and FSRolesToBeUpdatedForUser gives the roles
 * concerned. In the other direction, RolesToUserFriendlyPermission sorts a role list and looks for
 * an exact match. Unknown input gives an empty value, the invalid permission or an error,
 * depending on the function.
 */
#include "drive/filesync_daemon/collection/permission_mapping.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "drive/filesync_daemon/collection/enums.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"
#include "proto/invite.pb.h"

namespace zx::collection {

namespace pb = ::collection;

namespace {

// Returns a pointer into the table, so the table has to outlive the result; null means that no key
// matched exactly.
template <class Value, std::size_t N>
const Value* Lookup(const std::array<std::pair<std::string_view, Value>, N>& table, std::string_view key) {
  for (const auto& [k, v] : table)
    if (k == key) return &v;
  return nullptr;
}

// Must stay in ascending role number, because RolesToUserFriendlyPermission compares it with a
// sorted list.
const FSRoles& AllSix() {
  static const FSRoles roles{pb::OWNER, pb::READER, pb::WRITER, pb::ACL_VIEWER, pb::SHARER, pb::LOG_VIEWER};
  return roles;
}

}  // namespace

Permission NewPermissionType(std::string_view text, std::string_view userID) {
  // InvalidPermission is not in the list, so that text also comes back as "" with a warning.
  for (std::string_view p : {PermissionEdit, PermissionOwner, PermissionReadOnly, PermissionViewOnly,
                             PermissionEditShare}) {
    if (p == text) return Permission(p);
  }
  logging::UserField(userID).WithField("unexpectedGrantPermissionType", text).Warn("");
  return {};
}

Permission PermissionType(int shareType, std::string_view userID) {
  // No share type leads to Owner.
  switch (shareType) {
    case invite::ShareInviteMetadata_ShareType_EDIT_AND_SHARE: return Permission(PermissionEditShare);
    case invite::ShareInviteMetadata_ShareType_EDIT: return Permission(PermissionEdit);
    case invite::ShareInviteMetadata_ShareType_READ_ONLY: return Permission(PermissionReadOnly);
    case invite::ShareInviteMetadata_ShareType_VIEW_ONLY: return Permission(PermissionViewOnly);
    default: break;
  }
  logging::UserField(userID).WithField("unexpectedShareType", static_cast<std::int64_t>(shareType)).Warn("");
  return {};
}

FSRoles RoleToGrantUser(std::string_view permission) {
  // Both permissions grant the same six roles, so the way back can't tell them apart:
  // RolesToUserFriendlyPermission names all six "Edit & Share".
  if (permission == PermissionOwner || permission == PermissionEditShare) return AllSix();
  if (permission == PermissionEdit) return {pb::READER, pb::WRITER, pb::ACL_VIEWER, pb::LOG_VIEWER};
  if (permission == PermissionReadOnly) return {pb::READER};
  if (permission == PermissionViewOnly) return {pb::VIEWER};
  return {};
}

PermissionRequest permissionRequest(std::string_view update, std::string_view userID) {
  // The left column is matched byte for byte, including its uneven capitals: "Edit Share to Edit"
  // is found, "Edit Share To Edit" is not.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kTable{{
      {"Unshare", RequestUnshare},
      {"Edit To Read Only", RequestDemoteEditToReadOnly},
      {"Read Only To Edit", RequestGrantEdit},
      {"Edit Share to Edit", RequestDemoteEditShareToEdit},
      {"Edit to Edit Share", RequestGrantSharekey},
      {"Edit Share To Read Only", RequestDemoteEditShareToReadOnly},
      {"Read Only To Edit Share", RequestGrantEditShare},
  }};
  if (const auto* request = Lookup(kTable, update)) return PermissionRequest(*request);
  logging::UserField(userID).WithField("unexpectedPermissionUpdate", update).Warn("");
  return {};
}

std::map<PermissionRequest, std::vector<std::string>> GetPermissionChangeRequests(
    const std::map<std::string, PermissionUpdate>& updates, std::string_view userID) {
  std::map<PermissionRequest, std::vector<std::string>> out;
  for (const auto& [user, update] : updates) {
    // Lower-casing can make two users equal: "Ann" and "ann" with the same update put "ann" in the
    // list twice.
    out[permissionRequest(update, userID)].push_back(utf8::ToLower(user));
  }
  return out;
}

// The lists follow no common order, so sort them or use SameRoles before comparing.
FSRoles FSRolesToBeUpdatedForUser(std::string_view request) {
  if (request == RequestUnshare)
    return {pb::OWNER, pb::SHARER, pb::ACL_VIEWER, pb::LOG_VIEWER, pb::WRITER, pb::READER};
  if (request == RequestGrantEdit) return {pb::READER, pb::WRITER, pb::ACL_VIEWER, pb::LOG_VIEWER};
  // These two roles are the difference between the six of "Edit & Share" and the four of "Edit",
  // so the same pair serves the step up and the step down.
  if (request == RequestGrantSharekey || request == RequestDemoteEditShareToEdit) return {pb::SHARER, pb::OWNER};
  if (request == RequestGrantEditShare) return AllSix();
  // What "Edit" has beyond "Read Only"; READER is left out because the user keeps it. The next
  // case leaves it out for the same reason.
  if (request == RequestDemoteEditToReadOnly) return {pb::ACL_VIEWER, pb::LOG_VIEWER, pb::WRITER};
  if (request == RequestDemoteEditShareToReadOnly)
    return {pb::OWNER, pb::SHARER, pb::ACL_VIEWER, pb::LOG_VIEWER, pb::WRITER};
  return {};
}

void SortRoles(FSRoles& roles) { std::sort(roles.begin(), roles.end()); }

std::string RolesText(const FSRoles& roles) {
  std::string out = "[";
  for (std::size_t i = 0; i < roles.size(); ++i) {
    if (i > 0) out += ' ';
    out += EnumText(pb::FSRole_descriptor(), roles[i]);
  }
  return out + "]";
}

Permission RolesToUserFriendlyPermission(FSRoles& roles, std::string_view userID) {
  // The table match depends on order, so this must come first: WRITER, ACL_VIEWER, READER becomes
  // READER, WRITER, ACL_VIEWER and is found as "Edit".
  SortRoles(roles);
  // Each row must match in full. "Edit" is recognised with or without LOG_VIEWER, but READER and
  // WRITER alone match no row and, like an empty list, give the invalid permission. Each row has
  // to be written in ascending role number.
  static const std::vector<std::pair<FSRoles, std::string_view>> kTable{
      {{pb::VIEWER}, PermissionViewOnly},
      {{pb::READER}, PermissionReadOnly},
      {{pb::READER, pb::WRITER, pb::ACL_VIEWER, pb::SHARER}, PermissionEditShare},
      {{pb::READER, pb::WRITER, pb::ACL_VIEWER}, PermissionEdit},
      {AllSix(), PermissionEditShare},
      {{pb::READER, pb::WRITER, pb::ACL_VIEWER, pb::LOG_VIEWER}, PermissionEdit},
  };
  for (const auto& [list, permission] : kTable)
    if (list == roles) return Permission(permission);
  logging::UserField(userID).Warn(fmt::format("RolesToUserFriendlyPermission: can't decode {}", RolesText(roles)));
  return Permission(InvalidPermission);
}

// The names differ between the two enums: ACL_VIEWER becomes ACL_READER and SHARER becomes
// ACL_WRITER.
Result<pb::Node_ACLRole> ToNodeACLRole(FSRole role) {
  switch (role) {
    case pb::READER: return pb::Node_ACLRole_READER;
    case pb::WRITER: return pb::Node_ACLRole_WRITER;
    case pb::ACL_VIEWER: return pb::Node_ACLRole_ACL_READER;
    case pb::SHARER: return pb::Node_ACLRole_ACL_WRITER;
    default: break;
  }
  return fail(fmt::format("no acl role maps to {}", EnumText(pb::FSRole_descriptor(), role)));
}

bool SameRoles(FSRoles* a, FSRoles* b) {
  // At least one pointer is null here, so they are equal only when both are. An absent list
  // therefore differs from an empty one.
  if (a == nullptr || b == nullptr) return a == b;
  SortRoles(*a);
  SortRoles(*b);
  // Repeats count: READER twice is not the same as READER once.
  return *a == *b;
}

}  // namespace zx::collection
