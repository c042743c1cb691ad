#pragma once

// Members of the daemon's JSON replies as the commands read them: a member that is missing or
// of another type reads as empty text, 0, false, an empty object or an empty list.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace zx::cmd {

inline std::string str(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline std::int64_t integer(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

inline bool boolean(const nlohmann::json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

inline const nlohmann::json& member(const nlohmann::json& record, const char* key) {
  static const nlohmann::json none = nlohmann::json::object();
  auto it = record.find(key);
  return it != record.end() && it->is_object() ? *it : none;
}

inline const nlohmann::json& list(const nlohmann::json& record, const char* key) {
  static const nlohmann::json none = nlohmann::json::array();
  auto it = record.find(key);
  return it != record.end() && it->is_array() ? *it : none;
}

}  // namespace zx::cmd
