/*
 * Renders a record as one line of text, with Quote keeping each quoted value within its quotes.
 */
#include "common/log/key_value_formatter.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log/caller.hpp"
#include "common/log/record_values.hpp"
#include "common/log/redact.hpp"

namespace zx::log {
namespace {

// JSON escaping turns a quote into \" and a line break into \n, so a value cannot end its quotes
// early or split the record over two lines.
std::string Quote(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

zx::Result<std::string> KeyValueFormatter::Format(Record& record) const {
  std::string out = fmt::format("time={} level={} msg={}", Quote(LocalTime(record.time)), LevelName(record.level),
                                Quote(RedactURLUserInfo(record.message)));
  for (const auto& [key, value] : record.fields) {
    nlohmann::json j = FieldJSON(key, value);
    // A string is taken out of its JSON form first, or it would be quoted twice; the number 2 is
    // dumped as 2 and written as "2".
    out += fmt::format(" {}={}", key, Quote(j.is_string() ? j.get<std::string>() : j.dump()));
  }
  return out;
}

}  // namespace zx::log
