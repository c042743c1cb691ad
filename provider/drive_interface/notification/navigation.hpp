#pragma once

// One Explorer navigation from the listener: a folder that the user may only view, or any folder
// of a cloud-locked user, is shown in the local web application instead.

#include <string_view>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::notification {

inline constexpr std::string_view kRedirectViewOnly = "viewOnly";
inline constexpr std::string_view kRedirectCloudLocked = "cloudLocked";

// Only the folder itself counts as view-only, not a folder below one. A path outside every sync
// root opens nothing.
zx::Status handleNavigationMessage(std::string_view message, const usercontext::UserContextMap& usersContext,
                                   const zx::log::Entry& logEntry);

}  // namespace zx::skyfold::notification
