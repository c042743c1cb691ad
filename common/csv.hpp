#pragma once

// CSV text: fields separated by ",", a row ending in one line feed, a field put in double
// quotes (inner quotes doubled) when it would otherwise not read back as itself.

#include <string>
#include <string_view>
#include <vector>

namespace zx::csv {

// What quotes a field besides a comma, a double quote, CR or LF (RFC 4180).
struct FieldRules {
  // A field that begins with white space, which some readers trim.
  bool quoteLeadingSpace = false;
  // The field "\.", which some importers read as an end-of-data marker.
  bool quoteBackslashDot = false;
};

// The rules of the export files that spreadsheet tools and database importers read.
inline constexpr FieldRules kExportRules{.quoteLeadingSpace = true, .quoteBackslashDot = true};

std::string Field(std::string_view text, FieldRules rules = {});
// The fields encoded and joined, with the line feed.
std::string Row(const std::vector<std::string>& fields, FieldRules rules = {});

}  // namespace zx::csv
