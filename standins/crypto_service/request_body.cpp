#include "standins/crypto_service/request_body.hpp"

#include <simdjson.h>

#include "common/base64.hpp"

namespace zx::cryptoservice {

namespace ondemand = simdjson::ondemand;

namespace {

// Texts at least this long are kept as views; shorter ones are copied into the members.
constexpr std::size_t kLongText = 4096;

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A scalar's token, without the white space that the parser counts into it.
std::string_view tokenOf(ondemand::value& value) {
  std::string_view token = value.raw_json_token();
  while (!token.empty() && jsonSpace(token.back())) token.remove_suffix(1);
  return token;
}

Result<nlohmann::ordered_json> parsedValue(std::string_view text) {
  auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded()) return fail(kErrBodyNotObject);
  return value;
}

// A member's value: nested values and scalars through nlohmann, from their own text only.
Status readMember(std::string name, ondemand::value value, RequestBody& out) {
  ondemand::json_type type;
  if (value.type().get(type)) return fail(kErrBodyNotObject);
  out.members.erase(name);  // the last of repeated names counts, as nlohmann has it
  out.longTexts.erase(name);
  std::string_view raw;
  switch (type) {
    case ondemand::json_type::string: {
      std::string_view token = tokenOf(value);
      std::string_view inner = token.substr(1, token.size() - 2);
      if (inner.size() >= kLongText && inner.find('\\') == std::string_view::npos) {
        out.longTexts.emplace(std::move(name), inner);
        return {};
      }
      std::string_view unescaped;
      if (value.get_string().get(unescaped)) return fail(kErrBodyNotObject);
      out.members[name] = std::string(unescaped);
      return {};
    }
    case ondemand::json_type::object: {
      ondemand::object object;
      if (value.get_object().get(object) || object.raw_json().get(raw)) return fail(kErrBodyNotObject);
      break;
    }
    case ondemand::json_type::array: {
      ondemand::array array;
      if (value.get_array().get(array) || array.raw_json().get(raw)) return fail(kErrBodyNotObject);
      break;
    }
    default:
      raw = tokenOf(value);
      break;
  }
  auto parsed = parsedValue(raw);
  if (!parsed) return fail(parsed.error());
  out.members[name] = std::move(*parsed);
  return {};
}

}  // namespace

std::string RequestBody::text(std::string_view key) const {
  if (auto it = longTexts.find(key); it != longTexts.end()) return std::string(it->second);
  auto it = members.find(key);
  if (it == members.end() || it->is_null()) return {};
  return it->get<std::string>();
}

Result<std::string> RequestBody::decoded(std::string_view key) const {
  if (auto it = longTexts.find(key); it != longTexts.end()) return base64::decode(it->second);
  return base64::decode(text(key));
}

Result<RequestBody> ParseRequestBody(std::string& body) {
  // Only a body whose buffer is too small for the parser's reads is moved.
  if (body.capacity() < body.size() + simdjson::SIMDJSON_PADDING) body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  // One parser a thread: its buffers stay for the next request of the same size.
  thread_local ondemand::parser parser;
  ondemand::document doc;
  ondemand::object object;
  if (parser.iterate(simdjson::padded_string_view(body)).get(doc) || doc.get_object().get(object)) {
    return fail(kErrBodyNotObject);
  }
  RequestBody out;
  for (auto member : object) {
    ondemand::field field;
    std::string_view key;
    if (std::move(member).get(field) || field.unescaped_key().get(key)) return fail(kErrBodyNotObject);
    if (auto st = readMember(std::string(key), field.value(), out); !st) return fail(st.error());
  }
  // Nothing may follow the object.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return fail(kErrBodyNotObject);
  return out;
}

}  // namespace zx::cryptoservice
