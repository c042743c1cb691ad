#include "common/csv.hpp"

#include <utf8proc.h>

#include "common/utf8.hpp"

namespace zx::csv {

namespace {

// White space as Unicode has it (the separators Zs, Zl, Zp and the ASCII and Latin-1 controls
// that count as space); text that is not UTF-8 does not begin with it.
bool beginsWithSpace(std::string_view text) {
  std::int32_t cp = -1;
  if (utf8::Decode(text, cp) == 0) return false;
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85:
      return true;
    default:
      break;
  }
  const auto category = utf8proc_category(cp);
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

bool needsQuotes(std::string_view text, FieldRules rules) {
  if (text.empty()) return false;
  if (rules.quoteBackslashDot && text == "\\.") return true;
  if (text.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return rules.quoteLeadingSpace && beginsWithSpace(text);
}

}  // namespace

std::string Field(std::string_view text, FieldRules rules) {
  if (!needsQuotes(text, rules)) return std::string(text);
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

std::string Row(const std::vector<std::string>& fields, FieldRules rules) {
  std::string row;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) row += ',';
    row += Field(fields[i], rules);
  }
  row += '\n';
  return row;
}

}  // namespace zx::csv
