#pragma once

// SIDs between their binary form and their "S-1-..." text.

#include <optional>
#include <string>
#include <string_view>

#include "platform/security/types.hpp"

namespace zx::platform::security {

// A SID's bytes.
using SidBytes = std::string;

std::optional<SidBytes> SidFromText(std::string_view text);
// The text of a SID known to be valid.
std::string SidText(const void* sid);
// The bytes of a valid SID of at most `limit` bytes; none for anything else.
std::optional<SidBytes> SidAt(const void* sid, std::size_t limit = 8 + 4 * SID_MAX_SUB_AUTHORITIES);

}  // namespace zx::platform::security
