#pragma once

// The exit statuses that every program of the system ends with, unless a program's documented
// command line has its own: 0 done (help and version included), 1 a failure while running,
// 2 a command line that was refused before anything ran.

namespace zx {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

}  // namespace zx
