#pragma once

// The named errors of the operations behind the loopback interface.

#include "common/error.hpp"

namespace zx::webfetch {

inline constexpr ErrorKind ErrDirNotFullySynced{"Directory is not synced completely"};

}  // namespace zx::webfetch
