#pragma once

// What a batch of requested permission changes amounts to, for either collection protocol:
// the roles each user gains, and what is taken away from whom (with the roles whose keys must
// change so that those users cannot read on).

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "drive/filesync_daemon/collection/permission_mapping.hpp"

namespace zx::webfetch {

// Users (lower-cased) by request, as GetPermissionChangeRequests groups them.
using PermissionRequests = std::map<collection::PermissionRequest, std::vector<std::string>>;

// The requests that add roles, in the order they are carried out.
inline constexpr std::array<std::string_view, 3> GrantRequests{
    collection::RequestGrantSharekey, collection::RequestGrantEdit, collection::RequestGrantEditShare};

// The users of a request; none when the batch does not hold it.
const std::vector<std::string>* usersOf(const PermissionRequests& requests, std::string_view request);

// Each user's added roles (by lower-cased id), a user of two grant requests getting both
// lists one after the other.
std::map<std::string, collection::FSRoles> rolesToAddToUsers(const PermissionRequests& requests);

struct permissionLosses {
  collection::FSRoles rolesToRekey;  // none: nothing is taken away
  std::vector<std::string> dropped;  // users who lose the share
  std::map<std::string, collection::FSRoles> rolesToDemoteFromUsers;
};
// When someone loses read or write access ("Unshare", or a demotion to read only) every role
// of "Unshare" gets a new key, the users of "Unshare" are dropped and each demoted user loses
// the roles of its demotion; otherwise "Demote Edit Share To Edit" gives its roles new keys
// and drops its users from those roles.
permissionLosses requestedLosses(const PermissionRequests& requests);

}  // namespace zx::webfetch
