/*
 * Converts values to and from CBOR bytes and reads typed fields out of a decoded record. The typed
 * reads look their field up through Get and report a wrong type through TypeError, which ends in
 * Fail. Since the first error is kept and later reads give zero, a caller can read all fields in a
 * row and check status() once before using them.
 */
#include "common/kv/cbor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace zx::kv::cbor {

std::string Encode(const Value& value) {
  std::string out;
  Value::to_cbor(value, out);
  return out;
}

Result<Value> Decode(std::string_view bytes) {
  try {
    // Strict makes bytes left after the value an error, and the tag handler refuses tagged items.
    // Parse errors arrive as exceptions, which end here as a Result.
    return Value::from_cbor(bytes.begin(), bytes.end(), /*strict=*/true, /*allow_exceptions=*/true,
                            Value::cbor_tag_handler_t::error);
  } catch (const Value::exception& e) {
    return fail(fmt::format("decode stored value: {}", e.what()));
  }
}

Value Bytes(std::string_view bytes) {
  return Value::binary(Value::binary_t::container_type(bytes.begin(), bytes.end()));
}

// The record is held by reference and must outlive the reader.
Reader::Reader(const Value& record, std::string_view what) : record_(record), what_(what) {
  if (!record_.is_object()) err_ = Error(fmt::format("decode {}: not a record", what_));
}

const Value* Reader::Get(std::string_view field) {
  if (err_) return nullptr;
  auto it = record_.find(field);
  // A null value counts as missing, so it reads as zero without an error.
  if (it == record_.end() || it->is_null()) return nullptr;
  return &*it;
}

void Reader::TypeError(std::string_view field, std::string_view want) {
  Fail(field, fmt::format("want {}", want));
}

void Reader::Fail(std::string_view field, std::string_view why) {
  if (!err_) err_ = Error(fmt::format("decode {}: field {}: {}", what_, field, why));
}

void Reader::Bytes(std::string_view field, std::uint8_t* out, std::size_t n) {
  // Cleared before the lookup, so that out holds zeros on each early return too.
  std::memset(out, 0, n);
  const Value* v = Get(field);
  if (v == nullptr) return;
  if (!v->is_binary()) return TypeError(field, "a byte string");
  const auto& b = v->get_binary();
  // A longer field is cut without an error: three bytes read into two give the first two.
  std::memcpy(out, b.data(), std::min(n, b.size()));
}

std::string Reader::ByteString(std::string_view field) {
  const Value* v = Get(field);
  if (v == nullptr) return {};
  if (!v->is_binary()) {
    TypeError(field, "a byte string");
    return {};
  }
  const auto& b = v->get_binary();
  return std::string(b.begin(), b.end());
}

std::string Reader::Text(std::string_view field) {
  const Value* v = Get(field);
  if (v == nullptr) return {};
  if (!v->is_string()) {
    TypeError(field, "a text");
    return {};
  }
  return v->get<std::string>();
}

std::uint64_t Reader::Uint(std::string_view field) {
  const Value* v = Get(field);
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A signed number is accepted when it is not negative; -1 falls through to the error instead of
  // wrapping to a huge value.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  TypeError(field, "an unsigned number");
  return 0;
}

std::int64_t Reader::Int(std::string_view field) {
  const Value* v = Get(field);
  if (v == nullptr) return 0;
  // Asked first because is_number_integer also holds for unsigned numbers. A value such as 2^63
  // does not fit and falls through to the error.
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(v->get<std::uint64_t>());
    }
  } else if (v->is_number_integer()) {
    return v->get<std::int64_t>();
  }
  TypeError(field, "a signed number");
  return 0;
}

bool Reader::Bool(std::string_view field) {
  const Value* v = Get(field);
  if (v == nullptr) return false;
  if (!v->is_boolean()) {
    TypeError(field, "true or false");
    return false;
  }
  return v->get<bool>();
}

const Value* Reader::Field(std::string_view field) { return Get(field); }

Status Reader::status() const {
  if (err_) return fail(*err_);
  return {};
}

}  // namespace zx::kv::cbor
