#pragma once

// Field values as the record forms write them, with the secret rule applied.

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/log/logger.hpp"

namespace zx::log {

// The JSON value of a field: "[redacted]" for a secret's name, an error as its text, texts
// with URLs stripped of their user:password part.
nlohmann::json FieldJSON(std::string_view key, const Value& value);

// Keys of the record itself; a field of the same name is kept under "fields.<name>".
bool IsRecordKey(std::string_view key);

}  // namespace zx::log
