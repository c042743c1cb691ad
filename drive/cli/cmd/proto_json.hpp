#pragma once

// Protocol Buffers messages as the decode command shows them: parsed with the schema's rules
// (a missing required field fails), printed as JSON with every field present, set or not.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace google::protobuf {
class Message;
}

namespace zx::cmd {

// Binary form into `m`; fields the type does not know are kept as unknown fields.
Status ParseProtoMessage(std::string_view bytes, google::protobuf::Message& m);

// The JSON mapping with lowerCamelCase names, enums by name, 64-bit integers as quoted decimals
// and bytes in standard base64; an unset field is null ([] or {} for repeated fields and maps),
// an unset oneof is left out; indented by four spaces.
Result<std::string> ProtoToJSON(const google::protobuf::Message& m);

}  // namespace zx::cmd
