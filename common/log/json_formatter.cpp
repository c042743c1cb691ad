/*
 * Renders a record by filling one JSON object, fields first and the record's own keys after, and
 * dumping it without line breaks. Secrets are handled as each value goes in, through FieldJSON and
 * RedactURLUserInfo, and the HTML escaping works on the finished text.
 */
#include "common/log/json_formatter.hpp"

#include <nlohmann/json.hpp>

#include "common/log/caller.hpp"
#include "common/log/record_values.hpp"
#include "common/log/redact.hpp"

namespace zx::log {
namespace {

// In JSON text these three characters only ever stand inside strings (keys or values).
std::string EscapeHTML(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

zx::Result<std::string> JSONFormatter::Format(Record& record) const {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [key, value] : record.fields) {
    // Without the prefix, a field called "msg" would be overwritten by the assignment below.
    j[IsRecordKey(key) ? "fields." + key : key] = FieldJSON(key, value);
  }
  j["time"] = LocalTime(record.time);
  j["level"] = std::string(LevelName(record.level));
  j["msg"] = RedactURLUserInfo(record.message);
  if (record.logger == nullptr || record.logger->ReportCaller()) {
    j["func"] = options_.functionText ? options_.functionText(record.location) : FunctionName(record.location);
    j["file"] = FileAndLine(record.location);
  }
  // The replace handler puts U+FFFD for bytes that are not valid UTF-8, where the default one
  // would throw and lose the record.
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return options_.escapeHTML ? EscapeHTML(text) : text;
}

}  // namespace zx::log
