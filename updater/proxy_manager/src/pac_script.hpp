#pragma once

// Fetching an auto-config script and having the helper program evaluate it: each step's
// failure is a text for the caller's warning.

#include <expected>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "updater/proxy_manager/proxy_manager.hpp"

namespace zx::updater::proxy_manager {

// The end of `stopping` cuts either off.
std::expected<std::string, std::string> fetch_pac_script(std::string_view script_url, const PacLimits& limits,
                                                         const Context& stopping);
std::expected<std::string, std::string> evaluate_pac_script(std::string_view script, std::string_view url,
                                                            const PacLimits& limits, const Context& stopping);

}  // namespace zx::updater::proxy_manager
