#pragma once

// The byte form of stored job configurations: CBOR maps keyed by field name, so that a record
// tells its own fields and a reader can take what it knows. Only this package includes it.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::ediscovery {

std::string encodeRecord(const nlohmann::json& fields);
// The record's map of fields; anything else fails.
Result<nlohmann::json> decodeRecord(std::string_view encoded);

// A byte-string field.
nlohmann::json bytesField(std::string_view bytes);

// Field readers: the id must be there with exactly 16 bytes; any other missing field keeps its
// zero value, and a field of another type fails naming the field.
Status readID(const nlohmann::json& record, const char* key, collection::ID& out);
Status readText(const nlohmann::json& record, const char* key, std::string& out);
Status readBool(const nlohmann::json& record, const char* key, bool& out);
Status readTexts(const nlohmann::json& record, const char* key, std::vector<std::string>& out);

}  // namespace zx::ediscovery
