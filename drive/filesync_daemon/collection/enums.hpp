#pragma once

// Conventions shared by every enum of the message schemas: text forms, name lookup, the JSON
// form, and reading the number that actually arrived. Generated C++ enums are closed: a number
// the schema does not list is kept aside with the unknown fields and the getter answers the
// default, so code that must not mistake such a number for the default reads it with
// RawEnumField.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"

namespace google::protobuf {
class EnumDescriptor;
class Message;
}  // namespace google::protobuf

namespace zx::collection {

// The value's name, or its decimal digits when the enum lists no such number.
std::string EnumText(const google::protobuf::EnumDescriptor* type, int number);

// The number of a name; nothing when the enum has no such name (names are case-sensitive).
std::optional<int> EnumNumber(const google::protobuf::EnumDescriptor* type, std::string_view name);

// The enum's type name in JSON errors: its nested path joined by underscores, without the
// package ("Node_ACLRole", "FSRequest_Update_Op").
std::string EnumJSONTypeName(const google::protobuf::EnumDescriptor* type);

// JSON form: an enum is written as its number.
nlohmann::json EnumToJSON(int number);

// Reads an enum from raw JSON text: a quoted name that the enum lists, or an unquoted number
// taken as a 32-bit value whether listed or not. Errors:
//   unrecognized enum <type> value "<text>"
//   cannot unmarshal `<raw>` into enum <type>
Result<std::int32_t> EnumFromJSON(const google::protobuf::EnumDescriptor* type, std::string_view raw);
Result<std::int32_t> EnumFromJSONValue(const google::protobuf::EnumDescriptor* type, const nlohmann::json& value);

// The number of a singular enum field as it arrived: the field's value when it is set to a
// listed number, else the last unlisted number kept for it among the unknown fields, else
// nothing (the field was not sent).
std::optional<std::int32_t> RawEnumField(const google::protobuf::Message& message, int field_number);

}  // namespace zx::collection
