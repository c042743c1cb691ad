#include "provider/drive_interface/drivetype/json_decode.hpp"

#include <limits>

#include <fmt/format.h>

#include "common/base64.hpp"

namespace zx::skyfold::drivetype::json {
namespace {

zx::Error TypeError(const nlohmann::json& value, std::string_view key, std::string_view want) {
  return zx::Error(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", value.type_name(), key, want));
}

}  // namespace

zx::Result<nlohmann::json> Parse(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return zx::fail(e.what());
  }
}

zx::Status RequireObject(const nlohmann::json& value, std::string_view type) {
  if (value.is_object() || value.is_null()) return {};
  return zx::fail(fmt::format("json: cannot unmarshal {} into value of type {}", value.type_name(), type));
}

const nlohmann::json* Member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

zx::Status Text(const nlohmann::json& object, std::string_view key, std::string& out) {
  const nlohmann::json* v = Member(object, key);
  if (!v) return {};
  if (!v->is_string()) return std::unexpected(TypeError(*v, key, "string"));
  out = v->get<std::string>();
  return {};
}

zx::Status Flag(const nlohmann::json& object, std::string_view key, bool& out) {
  const nlohmann::json* v = Member(object, key);
  if (!v) return {};
  if (!v->is_boolean()) return std::unexpected(TypeError(*v, key, "bool"));
  out = v->get<bool>();
  return {};
}

zx::Status Unsigned(const nlohmann::json& object, std::string_view key, std::uint64_t& out) {
  const nlohmann::json* v = Member(object, key);
  if (!v) return {};
  if (v->is_number_unsigned()) {
    out = v->get<std::uint64_t>();
    return {};
  }
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    out = static_cast<std::uint64_t>(v->get<std::int64_t>());
    return {};
  }
  return std::unexpected(TypeError(*v, key, "uint64"));
}

zx::Status Signed(const nlohmann::json& object, std::string_view key, std::int64_t& out) {
  const nlohmann::json* v = Member(object, key);
  if (!v) return {};
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(TypeError(*v, key, "int"));
    }
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    return {};
  }
  if (v->is_number_integer()) {
    out = v->get<std::int64_t>();
    return {};
  }
  return std::unexpected(TypeError(*v, key, "int"));
}

zx::Status Int32List(const nlohmann::json& object, std::string_view key, std::vector<std::int32_t>& out) {
  std::vector<const nlohmann::json*> elements;
  if (auto st = Array(object, key, elements); !st) return st;
  std::vector<std::int32_t> values;
  for (const nlohmann::json* e : elements) {
    if (e->is_null()) {
      values.push_back(0);
      continue;
    }
    bool fits = e->is_number_unsigned() ? e->get<std::uint64_t>() <= INT32_MAX
                                        : e->is_number_integer() && e->get<std::int64_t>() >= INT32_MIN &&
                                              e->get<std::int64_t>() <= INT32_MAX;
    if (!fits) return std::unexpected(TypeError(*e, key, "int32"));
    values.push_back(static_cast<std::int32_t>(e->get<std::int64_t>()));
  }
  out = std::move(values);
  return {};
}

zx::Status Bytes(const nlohmann::json& object, std::string_view key, std::string& out) {
  const nlohmann::json* v = Member(object, key);
  if (!v) return {};
  if (!v->is_string()) return std::unexpected(TypeError(*v, key, "[]byte"));
  std::string text = v->get<std::string>();
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  auto bytes = base64::decode(text, base64::Variant::standard);
  if (!bytes) return std::unexpected(bytes.error());
  out = std::move(*bytes);
  return {};
}

zx::Status Array(const nlohmann::json& object, std::string_view key, std::vector<const nlohmann::json*>& elements) {
  elements.clear();
  const nlohmann::json* v = Member(object, key);
  if (!v) return {};
  if (!v->is_array()) return std::unexpected(TypeError(*v, key, "array"));
  for (const auto& e : *v) elements.push_back(&e);
  return {};
}

}  // namespace zx::skyfold::drivetype::json
