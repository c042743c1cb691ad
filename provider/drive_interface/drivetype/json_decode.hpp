#pragma once

// Reading the drive client's JSON replies field by field, with the rules its encoder's readers
// follow: a missing key or a null leaves the zero value, unknown keys are ignored, and a value
// of the wrong type (a string for a number, a fraction or a negative number for an unsigned
// field) is an error.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace zx::skyfold::drivetype::json {

// The parsed text, or the parser's error.
zx::Result<nlohmann::json> Parse(std::string_view text);

// Fails unless the value is an object or null.
zx::Status RequireObject(const nlohmann::json& value, std::string_view type);

// The member's value, or nullptr when it is missing or null.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view key);

zx::Status Text(const nlohmann::json& object, std::string_view key, std::string& out);
zx::Status Flag(const nlohmann::json& object, std::string_view key, bool& out);
zx::Status Unsigned(const nlohmann::json& object, std::string_view key, std::uint64_t& out);
zx::Status Signed(const nlohmann::json& object, std::string_view key, std::int64_t& out);
zx::Status Int32List(const nlohmann::json& object, std::string_view key, std::vector<std::int32_t>& out);
// A byte string: standard base64 text with padding, line ends skipped.
zx::Status Bytes(const nlohmann::json& object, std::string_view key, std::string& out);

// A member that must be an array (or missing or null); fills `elements` with its elements.
zx::Status Array(const nlohmann::json& object, std::string_view key, std::vector<const nlohmann::json*>& elements);

}  // namespace zx::skyfold::drivetype::json
