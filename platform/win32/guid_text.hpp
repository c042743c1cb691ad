#pragma once

// A GUID in the text form Windows shows it in: braced, upper-case, 38 characters.

#include <string>
#include <string_view>

#include "common/uuid.hpp"
#include "platform/win32/types.hpp"

namespace zx::platform::win32 {

std::string GUIDToString(const GUID& id);
// 32 hex digits, the 36-character form with dashes, or that form in braces; anything else is
// the null id.
GUID GUIDFromString(std::string_view text);
// The fields from 16 bytes in the order the text shows them: Data1 to Data3 big-endian.
GUID GUIDFromBytes(const uuid::Bytes& b);

}  // namespace zx::platform::win32
