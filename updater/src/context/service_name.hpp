#pragma once

#include <string_view>

namespace zx::updater::context {

// The name the Windows service is installed under, from outside the update service.
inline constexpr std::string_view kServiceName = "zembrix.updater.sys.prod";

}  // namespace zx::updater::context
