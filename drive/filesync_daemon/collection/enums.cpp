/*
 * Converts protobuf enum values to and from text and JSON, using descriptors at run time so that
 * the same functions serve different enum types. A parsed JSON value is dumped back to text, so it
 * follows the same path as raw text. A quoted name must be listed in the enum, while an unquoted
 * number need not be. Reading a field from a message tries the typed field first and then the
 * unknown fields.
 */
#include "drive/filesync_daemon/collection/enums.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "common/quote.hpp"

namespace zx::collection {

namespace gp = google::protobuf;

std::string EnumText(const gp::EnumDescriptor* type, int number) {
  if (const gp::EnumValueDescriptor* v = type->FindValueByNumber(number)) return v->name();
  return std::to_string(number);
}

std::optional<int> EnumNumber(const gp::EnumDescriptor* type, std::string_view name) {
  if (const gp::EnumValueDescriptor* v = type->FindValueByName(std::string(name))) return v->number();
  return std::nullopt;
}

std::string EnumJSONTypeName(const gp::EnumDescriptor* type) {
  std::string name = type->full_name();
  const std::string& package = type->file()->package();
  // The extra character is the dot after the package: "collection.Node.ACLRole" loses 11
  // characters and ends as "Node_ACLRole".
  if (!package.empty()) name.erase(0, package.size() + 1);
  for (char& c : name)
    if (c == '.') c = '_';
  return name;
}

nlohmann::json EnumToJSON(int number) { return number; }

namespace {

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

Error CannotUnmarshal(std::string_view raw, const gp::EnumDescriptor* type) {
  return Error(fmt::format("cannot unmarshal {} into enum {}", zx::backquote(raw), EnumJSONTypeName(type)));
}

}  // namespace

Result<std::int32_t> EnumFromJSON(const gp::EnumDescriptor* type, std::string_view raw) {
  std::string_view text = Trim(raw);
  if (!text.empty() && text.front() == '"') {
    // With exceptions off, bad JSON such as an unterminated string yields a discarded value, which
    // is not a string and so fails the next check.
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_string()) return fail(CannotUnmarshal(raw, type));
    const std::string name = parsed.get<std::string>();
    if (auto n = EnumNumber(type, name)) return *n;
    return fail(fmt::format("unrecognized enum {} value {}", EnumJSONTypeName(type), zx::quote(name)));
  }
  // An unquoted JSON integer that fits 32 bits; fractions, exponents and other literals fail.
  std::int32_t number = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, number);
  // from_chars stops at the first character it cannot use, so "1.5" leaves ptr before end, and
  // "4294967296" sets ec. It would accept "01" and "-01", which JSON forbids, hence the zero
  // checks; "-0" passes as 0.
  if (text.empty() || ec != std::errc() || ptr != end || text.front() == '+' ||
      (text.size() > 1 && text[0] == '0') || (text.size() > 2 && text[0] == '-' && text[1] == '0'))
    return fail(CannotUnmarshal(raw, type));
  return number;
}

Result<std::int32_t> EnumFromJSONValue(const gp::EnumDescriptor* type, const nlohmann::json& value) {
  return EnumFromJSON(type, std::string_view(value.dump()));
}

std::optional<std::int32_t> RawEnumField(const gp::Message& message, int field_number) {
  const gp::Descriptor* d = message.GetDescriptor();
  const gp::Reflection* r = message.GetReflection();
  const gp::FieldDescriptor* f = d->FindFieldByNumber(field_number);
  if (f != nullptr && !f->is_repeated() && f->type() == gp::FieldDescriptor::TYPE_ENUM &&
      r->HasField(message, f))
    return r->GetEnumValue(message, f);
  const gp::UnknownFieldSet& unknown = r->GetUnknownFields(message);
  std::optional<std::int32_t> last;
  for (int i = 0; i < unknown.field_count(); ++i) {
    const gp::UnknownField& u = unknown.field(i);
    // A negative enum travels sign-extended to 64 bits, so the low 32 bits restore it. Later
    // entries overwrite earlier ones, as protobuf does for a repeated occurrence of a singular
    // field.
    if (u.number() == field_number && u.type() == gp::UnknownField::TYPE_VARINT)
      last = static_cast<std::int32_t>(static_cast<std::uint32_t>(u.varint()));
  }
  return last;
}

}  // namespace zx::collection
