/*
 * Renders any protobuf message as indented JSON through reflection, with no code for particular
 * message types. A message walks its fields, a field decides between map, list, null and single
 * value, and a value that is itself a message starts the walk again. Parsing is a separate entry
 * that tells malformed bytes from missing required fields. Exceptions of the JSON library become
 * error results at the outer call.
 */
#include "drive/cli/cmd/proto_json.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"

namespace zx::cmd {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using nlohmann::ordered_json;

// Declared ahead because valueJSON and messageJSON call each other for nested messages.
ordered_json messageJSON(const Message& m);

// JSON has no literals for these values, and the library would write null, so they become the
// strings the protobuf JSON mapping uses.
ordered_json floating(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return v;
}

// One value of a field; `index` names the element of a repeated field, -1 a singular one.
ordered_json valueJSON(const Message& m, const FieldDescriptor* f, int index) {
  const Reflection* r = m.GetReflection();
  const bool rep = index >= 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f);
    case FieldDescriptor::CPPTYPE_UINT32:
      return rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f);
    case FieldDescriptor::CPPTYPE_INT64:
      // 64-bit integers go out as strings, since readers that hold numbers as doubles lose
      // exactness above 2^53.
      return std::to_string(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return floating(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    case FieldDescriptor::CPPTYPE_FLOAT:
      return floating(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
    case FieldDescriptor::CPPTYPE_BOOL:
      return rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f);
    case FieldDescriptor::CPPTYPE_ENUM: {
      // Read as a number, so a value the enum doesn't define survives and is printed as that
      // number.
      const int number = rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f);
      const auto* value = f->enum_type()->FindValueByNumber(number);
      if (value == nullptr) return number;
      return value->name();
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      // The returned reference may point into scratch, so scratch must live until the value is
      // copied out.
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      if (f->type() == FieldDescriptor::TYPE_BYTES) return base64::encode(std::string_view(s));
      return s;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return messageJSON(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return nullptr;
}

// Map keys are text in the JSON mapping, whatever their type.
std::string mapKey(const ordered_json& key) { return key.is_string() ? key.get<std::string>() : key.dump(); }

ordered_json fieldJSON(const Message& m, const FieldDescriptor* f) {
  const Reflection* r = m.GetReflection();
  // Tested before is_repeated, because a map field is also a repeated field of entry messages.
  if (f->is_map()) {
    ordered_json out = ordered_json::object();
    for (int i = 0; i < r->FieldSize(m, f); ++i) {
      const Message& entry = r->GetRepeatedMessage(m, f, i);
      const auto* d = entry.GetDescriptor();
      // An int32 key 7 becomes "7" and a bool key "true". Entries with an equal key overwrite, so
      // the last one stays.
      out[mapKey(valueJSON(entry, d->map_key(), -1))] = valueJSON(entry, d->map_value(), -1);
    }
    return out;
  }
  if (f->is_repeated()) {
    ordered_json out = ordered_json::array();
    for (int i = 0; i < r->FieldSize(m, f); ++i) out.push_back(valueJSON(m, f, i));
    return out;
  }
  // Only fields that track presence can be null here; a plain proto3 number left at zero prints as
  // 0.
  if (f->has_presence() && !r->HasField(m, f)) return nullptr;
  return valueJSON(m, f, -1);
}

ordered_json messageJSON(const Message& m) {
  const auto* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  ordered_json out = ordered_json::object();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const auto* oneof = f->real_containing_oneof();
    // An unset member of a real oneof is left out altogether. A proto3 optional field sits in a
    // synthetic oneof, which real_containing_oneof ignores, so when unset it is kept and shown as
    // null.
    if (oneof != nullptr && !r->HasField(m, f)) continue;
    out[f->json_name()] = fieldJSON(m, f);
  }
  return out;
}

}  // namespace

Status ParseProtoMessage(std::string_view bytes, Message& m) {
  // The partial parse accepts missing required fields, so a failure here means bad wire data; the
  // required fields are checked separately below.
  if (!m.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return fail(Error("proto: cannot parse invalid wire-format data"));
  }
  std::vector<std::string> missing;
  m.FindInitializationErrors(&missing);
  if (!missing.empty()) {
    // Names only the first missing field, even when there are several.
    return fail(Error(fmt::format("proto: required field {}.{} not set", m.GetDescriptor()->full_name(), missing.front())));
  }
  return {};
}

Result<std::string> ProtoToJSON(const Message& m) {
  try {
    // Dumping throws when a string field holds invalid UTF-8, so it has to stay inside the try.
    return messageJSON(m).dump(4);
  } catch (const ordered_json::exception& e) {
    return fail(Error(e.what()));
  }
}

}  // namespace zx::cmd
