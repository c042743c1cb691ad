#pragma once

// The form of one request to the drive client and the text forms its fields take.

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "provider/drive_interface/drivetype/ids.hpp"

namespace zx::skyfold::drivehttp {

// Text, a signed or unsigned 64-bit integer (sent in decimal) or a boolean ("true", "false").
using FormValue = std::variant<std::string, std::int64_t, std::uint64_t, bool>;
// Field name to value; the receiver reads fields by name, so the order carries nothing.
using Form = std::map<std::string, FormValue>;

std::string FormValueText(const FormValue& value);

// 36 characters of lower-case hexadecimal with hyphens.
std::string UUIDText(std::span<const std::uint8_t, 16> id);
// Padded URL-safe base64 of the bytes: 24 characters for an id, 44 for a version.
std::string Base64URL(std::span<const std::uint8_t> bytes);
std::string Base64URL(std::string_view bytes);
// UTC RFC 3339 in whole seconds with "Z".
std::string TimeText(std::chrono::system_clock::time_point t);
// The last element of a path split at "\" and "/", trailing separators ignored.
std::string FinalPathComponent(std::string_view path);

}  // namespace zx::skyfold::drivehttp
