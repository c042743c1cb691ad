#pragma once

// Reads typed members of a JSON object into record fields. A missing or null member leaves the
// field as it is; a member of the wrong type records the first error, which status() gives.

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace zx::collection::json_read {

class Reader {
 public:
  explicit Reader(const nlohmann::json& object) : j_(object) {}

  void text(const char* key, std::string& out) {
    if (const auto* v = member(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else wrongType(key, "string");
    }
  }
  void boolean(const char* key, bool& out) {
    if (const auto* v = member(key)) {
      if (v->is_boolean()) out = v->get<bool>();
      else wrongType(key, "bool");
    }
  }
  void u64(const char* key, std::uint64_t& out) {
    if (const auto* v = member(key)) {
      if (v->is_number_unsigned()) out = v->get<std::uint64_t>();
      else wrongType(key, "uint64");
    }
  }
  void i64(const char* key, std::int64_t& out) {
    if (const auto* v = member(key)) {
      if (v->is_number_integer()) out = v->get<std::int64_t>();
      else wrongType(key, "int");
    }
  }
  // The member itself when present and not null.
  const nlohmann::json* member(const char* key) const {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  Status status() const {
    if (error_) return fail(*error_);
    return {};
  }

 private:
  void wrongType(const char* key, const char* type) {
    if (!error_) error_ = fmt::format("json: cannot unmarshal {} into field {} of type {}", j_.at(key).type_name(), key, type);
  }

  const nlohmann::json& j_;
  std::optional<std::string> error_;
};

}  // namespace zx::collection::json_read
