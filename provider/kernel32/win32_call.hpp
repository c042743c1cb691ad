#pragma once

// How this package hands paths to the platform's calls and reads their failures.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::skyfold::kernel32 {

// The path as the NUL-terminated UTF-16 text the platform takes; an error for a path holding a
// NUL or text that is not UTF-8.
zx::Result<std::u16string> WidePath(std::string_view path);

// The thread's last Windows error as an error that keeps its code.
zx::Error LastWindowsError();

}  // namespace zx::skyfold::kernel32
