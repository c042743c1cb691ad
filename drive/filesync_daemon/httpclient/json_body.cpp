#include "drive/filesync_daemon/httpclient/json_body.hpp"

#include <nlohmann/json.hpp>

#include "common/base64.hpp"

namespace zx::httpclient {

Result<std::string> EncodeJSON(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("json: ") + e.what());
  }
}

Result<std::string> EncodeJSONWithBytes(std::string_view key, std::string_view bytes,
                                        const nlohmann::ordered_json& rest) {
  auto name = EncodeJSON(nlohmann::ordered_json(key));
  if (!name) return fail(name.error());
  auto tail = EncodeJSON(rest.is_null() ? nlohmann::ordered_json::object() : rest);
  if (!tail) return fail(tail.error());
  if (tail->size() < 2 || tail->front() != '{') return fail("json: the members after the bytes are not an object");

  std::string body;
  // The final NUL that the encoder writes falls within the room of what follows it.
  body.reserve(1 + name->size() + 2 + base64::encoded_length(bytes.size()) + 1 + tail->size());
  body += '{';
  body += *name;
  body += ":\"";
  base64::append_standard(body, bytes);
  body += '"';
  if (tail->size() > 2) {
    body += ',';
    body.append(*tail, 1);  // without its "{"
  } else {
    body += '}';
  }
  return body;
}

}  // namespace zx::httpclient
