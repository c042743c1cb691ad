#pragma once

// The command line's share of one protocol-2 node with groups of users, each group with its
// own permission, lowering users who hold more than their group asks for.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/asyncjob/share_job.hpp"
#include "drive/filesync_daemon/collection/acl_info.hpp"
#include "drive/filesync_daemon/collection/permission_mapping.hpp"
#include "drive/filesync_daemon/webfetch/permission_changes.hpp"

namespace zx::daemon {

struct shareGroups {
  std::vector<std::string> sharees;  // lower-cased, in group and then list order
  collection::FSRoles roles;         // the first group's
  asyncjob::ShareeRoles rolesBySharee;
};

// The text without surrounding white space.
std::string trimmed(std::string_view s);
// A user id as given on the command line: surrounding white space removed, lower-cased.
std::string trimmedLower(std::string_view s);

// Every failure is the caller's.
Result<shareGroups> parseShareGroups(std::string_view text, std::string_view userID);
Result<collection::FSRoles> parseShareGroupRoles(std::string_view permission, std::string_view userID);

using demotionRequests = webfetch::PermissionRequests;
// What sharees who already hold more than their group's roles are lowered with.
demotionRequests requestedDemotions(const std::map<std::string, std::shared_ptr<collection::Grantee>>& grantees,
                                    const asyncjob::ShareeRoles& rolesBySharee, std::string_view userID);

}  // namespace zx::daemon
