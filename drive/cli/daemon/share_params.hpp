#pragma once

// Form values that the share routes read alike: the permission to grant and the expiry.

#include <expected>
#include <string>
#include <string_view>

#include "drive/cli/daemon/frame.hpp"
#include "drive/filesync_daemon/collection/permission_mapping.hpp"

namespace zx::daemon {

// The roles of the permission named in the field; a missing or unsafe value is a request
// error, a name outside the permission table "invalid permission type %v" as is.
std::expected<collection::FSRoles, HandlerError> extractPermissionRoles(Request& r, std::string_view key,
                                                                        std::string_view userID);
// The roles of a permission name, or "invalid permission type %v".
Result<collection::FSRoles> permissionRoles(std::string_view permission, std::string_view userID);

// "expiration" in UTC RFC 3339; empty when not given; a request error when unreadable.
std::expected<std::string, HandlerError> extractExpiration(Request& r, std::string_view userID);
// The same for a value from a JSON body.
std::expected<std::string, HandlerError> normalisedExpiration(std::string_view expiration, std::string_view userID);

}  // namespace zx::daemon
