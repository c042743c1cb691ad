#pragma once

// When a node was last changed on this machine, from the RFC 3339 text the drive client keeps.

#include <string_view>

#include "common/error.hpp"
#include "common/rfc3339.hpp"

namespace zx::skyfold::drivetype {

// The current time for an empty text.
zx::Result<zx::rfc3339::TimePoint> GetLastLocalFsUpdate(std::string_view text, std::string_view entryName);

}  // namespace zx::skyfold::drivetype
