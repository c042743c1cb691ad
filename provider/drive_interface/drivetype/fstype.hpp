#pragma once

// The kind of an entry. Entries carry it as its name text, so code that tests a kind compares
// an entry's type text with the name of the constant.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win32/types.hpp"
#include "proto/drive_type.pb.h"

namespace zx::skyfold::drivetype {

using FSType = ::callback::FSType;

inline constexpr FSType FSType_FILE = ::callback::FILE;
inline constexpr FSType FSType_DIR = ::callback::DIR;
inline constexpr FSType FSType_LINK = ::callback::LINK;

// The value's name, or its decimal digits when it has none.
std::string String(FSType type);
std::int32_t Number(FSType type);

// The attribute of a placeholder of that kind: normal for files, a directory otherwise (links
// are folders).
platform::win32::DWORD FSTypeToFileAttribute(std::string_view typeText);

}  // namespace zx::skyfold::drivetype
