#pragma once

// The built-in preferences: used while the preferences file is missing, and when automatic
// updates are turned on without values of their own.

#include <string_view>

#include "updater/src/context/records.hpp"

namespace zx::updater::context {

// The maker's package registry: scheme and host only, no path and no trailing slash.
inline constexpr std::string_view kDefaultRegistry = "https://updates.zembrix.com";

// Read with the preferences reader whenever the preferences file is missing.
std::string_view default_config_text();
Config default_config();

UpdatePreferences default_update_preferences();

}  // namespace zx::updater::context
