#pragma once

#include <string>
#include <string_view>

#include "common/log/logger.hpp"

namespace zx::skyfold::osutil {

// The path unchanged: long paths need no conversion here.
std::string TryConvertToLongPath(std::string_view path);

// Whether target is base or lies below it, elements compared ignoring case.
bool IsSubPathOrEqual(std::string_view base, std::string_view target, zx::log::Entry& logContext);

}  // namespace zx::skyfold::osutil
