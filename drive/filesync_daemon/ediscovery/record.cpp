#include "drive/filesync_daemon/ediscovery/record.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

namespace zx::ediscovery {

using nlohmann::json;

std::string encodeRecord(const json& fields) {
  std::string out;
  json::to_cbor(fields, out);
  return out;
}

Result<json> decodeRecord(std::string_view encoded) {
  json record = json::from_cbor(encoded, /*strict=*/true, /*allow_exceptions=*/false);
  if (record.is_discarded()) return fail("job record: not a CBOR value");
  if (!record.is_object()) return fail("job record: not a map of fields");
  return record;
}

json bytesField(std::string_view bytes) {
  return json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

namespace {

Error wrongType(const char* key, const char* wanted) {
  return Error(std::string("job record: field ") + key + " is not " + wanted);
}

}  // namespace

Status readID(const json& record, const char* key, collection::ID& out) {
  auto it = record.find(key);
  if (it == record.end()) return fail(std::string("job record: no field ") + key);
  if (!it->is_binary() || it->get_binary().size() != collection::ID::kSize) {
    return fail(wrongType(key, "16 bytes"));
  }
  const auto& bytes = it->get_binary();
  out = collection::ToID(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  return {};
}

Status readText(const json& record, const char* key, std::string& out) {
  auto it = record.find(key);
  if (it == record.end()) return {};
  if (!it->is_string()) return fail(wrongType(key, "text"));
  out = it->get<std::string>();
  return {};
}

Status readBool(const json& record, const char* key, bool& out) {
  auto it = record.find(key);
  if (it == record.end()) return {};
  if (!it->is_boolean()) return fail(wrongType(key, "a boolean"));
  out = it->get<bool>();
  return {};
}

Status readTexts(const json& record, const char* key, std::vector<std::string>& out) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return {};
  if (!it->is_array()) return fail(wrongType(key, "a list of texts"));
  out.clear();
  for (const auto& v : *it) {
    if (!v.is_string()) return fail(wrongType(key, "a list of texts"));
    out.push_back(v.get<std::string>());
  }
  return {};
}

}  // namespace zx::ediscovery
