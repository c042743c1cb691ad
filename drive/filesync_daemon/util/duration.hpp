#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::util {

// Duration text as the configuration files write it: a sequence of numbers with units
// ("90s", "1h30m", "1.5s", "300ms"; units ns, us, µs, ms, s, m, h), optionally signed; "0" alone
// is zero.
zx::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace zx::util
