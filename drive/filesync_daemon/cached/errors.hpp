#pragma once

// The user store's named errors. Callers test for them with err.is(...), also through wrapping.

#include "common/error.hpp"

namespace zx::cached {

inline constexpr ErrorKind ErrNotInitialized{"resource not initialized"};
inline constexpr ErrorKind ErrUserNotInitialized{"user not initialized"};
inline constexpr ErrorKind ErrSyncManagerStopped{"user sync manager stopped"};

}  // namespace zx::cached
