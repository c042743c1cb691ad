#pragma once

// JSON text as the drive client writes it to its peers: members in the value's own order (use
// ordered_json where the order is part of the contract), invalid UTF-8 replaced by U+FFFD,
// U+2028 and U+2029 always escaped, and "<", ">" and "&" escaped unless escapeHTML is false.

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zx::util {

std::string EncodeJSON(const nlohmann::ordered_json& value, bool escapeHTML = true);

}  // namespace zx::util
