/*
 * Dumps the value as compact JSON, then escapes a few characters in one pass over the bytes.
 */
#include "drive/filesync_daemon/util/json_encode.hpp"

#include <nlohmann/json.hpp>

namespace zx::util {

std::string EncodeJSON(const nlohmann::ordered_json& value, bool escapeHTML) {
  std::string raw = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // These characters can only stand inside strings, where an escape means the same.
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (escapeHTML && c == '<') {
      out += "\\u003c";
    } else if (escapeHTML && c == '>') {
      out += "\\u003e";
    } else if (escapeHTML && c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      // In UTF-8 the two separators are E2 80 A8 and E2 80 A9, so the last byte picks the escape.
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Together with the loop's own increment this passes all three bytes.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace zx::util
