/*
 * Turns the share groups text of a command line request into checked sharees and roles, and later
 * works out which sharees must be lowered. Parsing comes first: each group's permission is mapped
 * to roles, each user id is normalised and checked, and the first problem ends the parse with an
 * error. The resulting map from sharee to roles is then compared with a node's current grantees.
 * Both halves use lower-cased ids as keys, which is what lets them match.
 */
#include "drive/cli/daemon/cli_share.hpp"

#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/quote.hpp"
#include "common/utf8.hpp"
#include "drive/cli/daemon/params.hpp"
#include "proto/collections.pb.h"

namespace zx::daemon {

// Text made only of white space gives an empty string. For "  ab " the first kept index is 2 and
// the last is 3, so the length is 3 - 2 + 1 = 2.
std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

std::string trimmedLower(std::string_view s) { return utf8::ToLower(trimmed(s)); }

namespace {

struct shareGroup {
  std::string permission;
  std::vector<std::string> uids;
};
// Found by the JSON library through argument-dependent lookup, so it must stay in the namespace of
// its type. Missing keys become empty values, which the parser rejects later with a clearer
// message, while a value of the wrong type throws.
void from_json(const nlohmann::json& j, shareGroup& g) {
  g.permission = j.value("permission", std::string());
  g.uids = j.value("uids", std::vector<std::string>());
}

}  // namespace

Result<collection::FSRoles> parseShareGroupRoles(std::string_view permission, std::string_view userID) {
  const auto named = collection::NewPermissionType(permission, userID);
  // Ownership is refused before any mapping to roles, so it gets its own message.
  if (named == collection::PermissionOwner) return fail("owner permission is not allowed");
  // An empty role set marks a permission that grants nothing known. Rejecting it here means that
  // callers never receive empty roles.
  auto roles = collection::RoleToGrantUser(named);
  if (roles.empty()) return fail(fmt::format("invalid permission type {}", quote(permission)));
  return roles;
}

Result<shareGroups> parseShareGroups(std::string_view text, std::string_view userID) {
  std::vector<shareGroup> groups;
  try {
    // Parsing and conversion share one try block, so malformed JSON and well-formed JSON of the
    // wrong shape both end as an ordinary error.
    groups = nlohmann::json::parse(text).get<std::vector<shareGroup>>();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  if (groups.empty()) return fail("share_groups must not be empty");
  shareGroups out;
  // Catches a user listed twice, even within one group, since one sharee can hold only one set of
  // roles. The stored text lets the error name both groups.
  std::unordered_map<std::string, std::string> groupOf;  // sharee -> permission text of its group
  for (const auto& g : groups) {
    auto roles = parseShareGroupRoles(g.permission, userID);
    if (!roles) return fail(roles.error());
    if (g.uids.empty()) return fail(fmt::format("share group {} must include at least one user", quote(g.permission)));
    for (const auto& raw : g.uids) {
      // Normalising comes before all the checks, so that " Bob@x " and "bob@x" count as the same
      // user, and the comparison with the current user expects that id in lower case too.
      auto id = trimmedLower(raw);
      if (auto st = CheckBadUserInput(id); !st) return fail(st.error());
      if (id.empty()) return fail(fmt::format("share group {} contains an empty user", quote(g.permission)));
      if (id == userID) return fail(fmt::format("cannot share with current user {}", quote(id)));
      if (auto seen = groupOf.find(id); seen != groupOf.end())
        return fail(fmt::format("sharee {} appears in both {} and {}", quote(id), quote(seen->second),
                                quote(g.permission)));
      groupOf.emplace(id, g.permission);
      out.rolesBySharee[id] = *roles;
      // The id is moved from here, so this must stay the last use of it in the loop.
      out.sharees.push_back(std::move(id));
    }
    if (out.roles.empty()) out.roles = *roles;
  }
  return out;
}

demotionRequests requestedDemotions(const std::map<std::string, std::shared_ptr<collection::Grantee>>& grantees,
                                    const asyncjob::ShareeRoles& rolesBySharee, std::string_view userID) {
  using namespace collection;
  demotionRequests out;
  // A sharee who is not yet a grantee has nothing to lower and is skipped.
  for (const auto& [sharee, wanted] : rolesBySharee) {
    const auto id = utf8::ToLower(sharee);
    auto it = grantees.find(id);
    if (it == grantees.end() || !it->second) continue;
    FSRoles current = it->second->ACL;
    FSRoles want = wanted;
    const auto from = RolesToUserFriendlyPermission(current, userID);
    const auto to = RolesToUserFriendlyPermission(want, userID);
    std::string_view request;
    // Only these three downward steps produce a request, so equal or higher wishes are left alone.
    // Someone with edit-and-share rights in a read-only group goes straight down in one request,
    // not in two steps.
    if (from == PermissionEditShare && to == PermissionEdit) request = RequestDemoteEditShareToEdit;
    else if (from == PermissionEdit && to == PermissionReadOnly) request = RequestDemoteEditToReadOnly;
    else if (from == PermissionEditShare && to == PermissionReadOnly) request = RequestDemoteEditShareToReadOnly;
    if (!request.empty()) out[PermissionRequest(request)].push_back(id);
  }
  return out;
}

}  // namespace zx::daemon
