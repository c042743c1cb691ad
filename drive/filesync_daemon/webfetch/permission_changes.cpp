#include "drive/filesync_daemon/webfetch/permission_changes.hpp"

#include "common/utf8.hpp"

namespace zx::webfetch {

using collection::FSRolesToBeUpdatedForUser;

const std::vector<std::string>* usersOf(const PermissionRequests& requests, std::string_view request) {
  auto it = requests.find(collection::PermissionRequest(request));
  return it == requests.end() ? nullptr : &it->second;
}

std::map<std::string, collection::FSRoles> rolesToAddToUsers(const PermissionRequests& requests) {
  std::map<std::string, collection::FSRoles> out;
  for (auto request : GrantRequests) {
    const auto* users = usersOf(requests, request);
    if (!users) continue;
    const auto roles = FSRolesToBeUpdatedForUser(request);
    for (const auto& u : *users) {
      auto& held = out[utf8::ToLower(u)];
      held.insert(held.end(), roles.begin(), roles.end());
    }
  }
  return out;
}

permissionLosses requestedLosses(const PermissionRequests& requests) {
  const auto* unshare = usersOf(requests, collection::RequestUnshare);
  if (unshare || usersOf(requests, collection::RequestDemoteEditToReadOnly) ||
      usersOf(requests, collection::RequestDemoteEditShareToReadOnly)) {
    permissionLosses out{FSRolesToBeUpdatedForUser(collection::RequestUnshare), {}, {}};
    if (unshare) out.dropped = *unshare;
    for (auto request : {collection::RequestDemoteEditShareToEdit, collection::RequestDemoteEditToReadOnly,
                         collection::RequestDemoteEditShareToReadOnly})
      if (const auto* users = usersOf(requests, request))
        for (const auto& u : *users) out.rolesToDemoteFromUsers[u] = FSRolesToBeUpdatedForUser(request);
    return out;
  }
  if (const auto* toEdit = usersOf(requests, collection::RequestDemoteEditShareToEdit))
    return {FSRolesToBeUpdatedForUser(collection::RequestDemoteEditShareToEdit), *toEdit, {}};
  return {};
}

}  // namespace zx::webfetch
