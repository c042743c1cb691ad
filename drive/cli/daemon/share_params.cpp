#include "drive/cli/daemon/share_params.hpp"

#include <fmt/format.h>

#include "drive/cli/daemon/params.hpp"
#include "drive/cli/daemon/route_support.hpp"

namespace zx::daemon {

Result<collection::FSRoles> permissionRoles(std::string_view permission, std::string_view userID) {
  auto roles = collection::RoleToGrantUser(collection::NewPermissionType(permission, userID));
  if (roles.empty()) return fail(fmt::format("invalid permission type {}", permission));
  return roles;
}

std::expected<collection::FSRoles, HandlerError> extractPermissionRoles(Request& r, std::string_view key,
                                                                        std::string_view userID) {
  auto name = extractFileSystemSafeString(r, key);
  if (!name) return badRequest(name.error());
  auto roles = permissionRoles(*name, userID);
  if (!roles) return asIs(roles.error());
  return *roles;
}

std::expected<std::string, HandlerError> normalisedExpiration(std::string_view expiration, std::string_view userID) {
  if (expiration.empty()) return std::string();
  auto utc = toRFC3339UTCTime(expiration, userID);
  if (!utc) return badRequest(utc.error());
  return *utc;
}

std::expected<std::string, HandlerError> extractExpiration(Request& r, std::string_view userID) {
  return normalisedExpiration(r.Value("expiration"), userID);
}

}  // namespace zx::daemon
