#pragma once

// The record encoding of the stores' values: one CBOR value per stored value, a record being a
// map from field name to value, with ids and versions as byte strings. Readers match fields by
// name: a missing field reads as zero or empty, a field they do not know is skipped, and a
// field of another type is an error.
//
//   cbor::Value rec = cbor::Value::object();
//   rec["ID"] = cbor::Bytes(id.view());
//   rec["Name"] = name;
//   std::string stored = cbor::Encode(rec);
//   ...
//   auto value = cbor::Decode(stored);
//   cbor::Reader r(*value, "StoreNode");
//   r.Bytes("ID", id.data(), id.size());
//   std::string name = r.Text("Name");
//   if (!r.status()) ...
//
// This header brings nlohmann/json: include it from .cpp files only.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::kv::cbor {

using Value = nlohmann::json;

std::string Encode(const Value& value);
// The value, or an error saying why the bytes are not one CBOR value.
Result<Value> Decode(std::string_view bytes);
// A byte-string value.
Value Bytes(std::string_view bytes);

// Reads the fields of one decoded record and keeps the first failure; a value that is not a
// map fails at once. After a failure every read gives zero.
class Reader {
 public:
  Reader(const Value& record, std::string_view what);

  // A byte string copied into out[0, n), at most n bytes, the rest zero-filled.
  void Bytes(std::string_view field, std::uint8_t* out, std::size_t n);
  std::string ByteString(std::string_view field);
  std::string Text(std::string_view field);
  std::uint64_t Uint(std::string_view field);
  std::int64_t Int(std::string_view field);
  bool Bool(std::string_view field);
  // The field's value as it is (a nested record or a map), or nullptr when it is missing.
  const Value* Field(std::string_view field);
  // Records a failure found by the caller while reading this record.
  void Fail(std::string_view field, std::string_view why);

  Status status() const;

 private:
  const Value* Get(std::string_view field);
  void TypeError(std::string_view field, std::string_view want);
  const Value& record_;
  std::string what_;
  std::optional<Error> err_;
};

}  // namespace zx::kv::cbor
