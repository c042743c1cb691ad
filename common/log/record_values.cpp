/*
 * Turns one log field into the JSON a record carries. The name is tested before the value's type,
 * so a secret name masks its value whatever that holds.
 */
#include "common/log/record_values.hpp"

#include <algorithm>
#include <array>

#include "common/log/redact.hpp"

namespace zx::log {
namespace {

constexpr std::array<std::string_view, 5> kRecordKeys = {"time", "level", "msg", "func", "file"};

}  // namespace

nlohmann::json FieldJSON(std::string_view key, const Value& value) {
  if (IsSecretName(key)) return std::string(kRedacted);
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        // An error's text gets the same URL stripping as a plain string; values of other types
        // pass through as they are.
        if constexpr (std::is_same_v<T, zx::Error>) {
          return RedactURLUserInfo(v.message());
        } else if constexpr (std::is_same_v<T, std::string>) {
          return RedactURLUserInfo(v);
        } else {
          return v;
        }
      },
      value);
}

bool IsRecordKey(std::string_view key) {
  return std::find(kRecordKeys.begin(), kRecordKeys.end(), key) != kRecordKeys.end();
}

}  // namespace zx::log
