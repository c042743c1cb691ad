#pragma once

// A GUID in the text form Windows shows it in: braced, upper-case, 38 characters.

#include <string>

#include "platform/win32/types.hpp"

namespace zx::platform::win32 {

std::string GUIDToString(const GUID& id);

}  // namespace zx::platform::win32
