#pragma once

// Translation between the five permissions users see on a share and the collection roles
// (and access-control node roles) that the server and the keys know.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace collection {
enum FSRole : int;
enum Node_ACLRole : int;
}  // namespace collection

namespace zx::collection {

using FSRole = ::collection::FSRole;
using FSRoles = std::vector<FSRole>;

// A permission as shown to users; matched exactly, case included.
using Permission = std::string;
inline constexpr std::string_view PermissionOwner = "Owner";
inline constexpr std::string_view PermissionEditShare = "Edit & Share";
inline constexpr std::string_view PermissionEdit = "Edit";
inline constexpr std::string_view PermissionReadOnly = "Read Only";
inline constexpr std::string_view PermissionViewOnly = "View Only";
inline constexpr std::string_view InvalidPermission = "Invalid permission";

// A change of permission as the local web application names it.
using PermissionUpdate = std::string;
// The role change the drive client carries out for an update.
using PermissionRequest = std::string;
inline constexpr std::string_view RequestUnshare = "Unshare";
inline constexpr std::string_view RequestGrantEdit = "Grant Edit";
inline constexpr std::string_view RequestGrantSharekey = "Grant Sharekey";
inline constexpr std::string_view RequestGrantEditShare = "Grant Edit Share";
inline constexpr std::string_view RequestDemoteEditToReadOnly = "Demote Edit To Read Only";
inline constexpr std::string_view RequestDemoteEditShareToEdit = "Demote Edit Share To Edit";
inline constexpr std::string_view RequestDemoteEditShareToReadOnly = "Demote Edit Share To Read Only";

// The text when it names a permission, else "" (and a warning).
Permission NewPermissionType(std::string_view text, std::string_view userID);
// The permission of an invitation's share type (a ShareInviteMetadata.ShareType number).
Permission PermissionType(int shareType, std::string_view userID);
// The roles to grant for a permission, in grant order; none for an unknown one.
FSRoles RoleToGrantUser(std::string_view permission);
// The request behind an update, or "" (and a warning).
PermissionRequest permissionRequest(std::string_view update, std::string_view userID);
// Groups users (lower-cased) by the request their update asks for; an unknown update lands
// under the empty request.
std::map<PermissionRequest, std::vector<std::string>> GetPermissionChangeRequests(
    const std::map<std::string, PermissionUpdate>& updates, std::string_view userID);
// The roles a request adds or removes; none for an unknown request.
FSRoles FSRolesToBeUpdatedForUser(std::string_view request);
// Sorts `roles` in place, then names the permission they amount to, or "Invalid permission".
Permission RolesToUserFriendlyPermission(FSRoles& roles, std::string_view userID);
// The node role of a collection role; only READER, WRITER, ACL_VIEWER and SHARER have one.
Result<::collection::Node_ACLRole> ToNodeACLRole(FSRole role);
// Sorts both lists in place; equal when both are absent (nullptr) or both present and equal.
bool SameRoles(FSRoles* a, FSRoles* b);
void SortRoles(FSRoles& roles);
// "[OWNER READER]": role names in brackets, a number where the role has no name.
std::string RolesText(const FSRoles& roles);

}  // namespace zx::collection
