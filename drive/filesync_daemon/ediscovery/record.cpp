#include "drive/filesync_daemon/ediscovery/record.hpp"

namespace zx::ediscovery {

collection::ID readID(kv::cbor::Reader& r, std::string_view field) {
  std::string bytes = r.ByteString(field);
  if (bytes.size() != collection::ID::kSize) {
    r.Fail(field, "want 16 bytes");
    return {};
  }
  return collection::ToID(bytes);
}

std::vector<std::string> readTexts(kv::cbor::Reader& r, std::string_view field) {
  std::vector<std::string> out;
  const kv::cbor::Value* v = r.Field(field);
  if (v == nullptr) return out;
  if (!v->is_array()) {
    r.Fail(field, "want a list of texts");
    return {};
  }
  for (const auto& item : *v) {
    if (!item.is_string()) {
      r.Fail(field, "want a list of texts");
      return {};
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace zx::ediscovery
