/*
 * Works out whom a node's role keys go to when permissions change. One list holds the users the
 * node's grantee table lacks, the other the users already in it, with demotions and additions
 * applied. A user found in the table is kept out of the first list, so the caller can join the two
 * without granting anyone twice. Neither function changes the table, and every entry gets its user
 * key from the getter passed in.
 */
#include <set>

#include "common/utf8.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/webfetch/acl_permission_parts.hpp"

namespace zx::webfetch {

namespace pb = ::collection;
using collection::FSRoles;
using collection::SharedCollectionRecipient;

namespace {

// True for a list of exactly one VIEWER; VIEWER next to another role does not count as view-only.
bool viewOnly(const FSRoles& roles) { return roles == FSRoles{pb::VIEWER}; }

}  // namespace

std::vector<SharedCollectionRecipient> firstTimeGrantees(const granteeTable& existingGrantees,
                                                         const rolesByUser& rolesToAddToUsers,
                                                         const csclient::GetUserKeyFunc& getUserKeyFunc,
                                                         std::string_view doas) {
  std::vector<SharedCollectionRecipient> out;
  for (const auto& [user, roles] : rolesToAddToUsers) {
    const auto id = utf8::ToLower(user);
    if (existingGrantees.contains(id)) continue;
    SharedCollectionRecipient r;
    r.ID = id;
    r.Roles = roles;
    r.UserKey = getUserKeyFunc(id, doas);
    r.ViewOnly = viewOnly(roles);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<SharedCollectionRecipient> updatedGrantees(const granteeTable& existingGrantees,
                                                       const std::set<std::string>& unshareRecipients,
                                                       const rolesByUser& rolesToDemoteFromUsers,
                                                       const rolesByUser& rolesToAddToUsers,
                                                       const csclient::GetUserKeyFunc& getUserKeyFunc,
                                                       std::string_view doas) {
  // Without anyone losing anything no key changes, so only changed roles need new grants.
  const bool onlyAdditions = unshareRecipients.empty() && rolesToDemoteFromUsers.empty();
  std::vector<SharedCollectionRecipient> out;
  for (const auto& [id, grantee] : existingGrantees) {
    if (!grantee || unshareRecipients.contains(id)) continue;
    const FSRoles& current = grantee->ACL;
    // Demotions are applied before additions, so a role named in both ends up held.
    std::set<pb::FSRole> roles(current.begin(), current.end());
    if (auto demoted = rolesToDemoteFromUsers.find(id); demoted != rolesToDemoteFromUsers.end())
      for (auto role : demoted->second) roles.erase(role);
    if (auto added = rolesToAddToUsers.find(id); added != rolesToAddToUsers.end()) {
      // A viewer's view-only READER gives way to the roles granted.
      if (viewOnly(current)) roles.clear();
      // For a viewer, {VIEWER} with READER, WRITER and ACL_VIEWER added ends as just those three,
      // and ViewOnly below comes out false.
      roles.insert(added->second.begin(), added->second.end());
    }
    FSRoles effective(roles.begin(), roles.end());
    // Once somebody is dropped or demoted, unchanged grantees stay in the list too, because a
    // renewed key must reach those who keep the role. Comparing sets makes the order of the roles
    // irrelevant.
    if (onlyAdditions && roles == std::set<pb::FSRole>(current.begin(), current.end())) {
      logging::UserField(id).WithField("roles", collection::RolesText(effective)).Debug("No new node grants required");
      continue;
    }
    SharedCollectionRecipient r;
    r.ID = id;
    // Must be read before effective is moved from on the next line.
    r.ViewOnly = viewOnly(effective);
    r.Roles = std::move(effective);
    r.UserKey = getUserKeyFunc(id, doas);
    r.Expiration = grantee->Expiration;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace zx::webfetch
