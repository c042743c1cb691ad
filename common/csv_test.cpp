/*
 * Checks the quoting of single fields and the joining of fields into a row. Each table entry is
 * encoded under both rule sets, which shows what the export rules add.
 */
#include "common/csv.hpp"

#include <gtest/gtest.h>

namespace zx::csv {
namespace {

TEST(CSV, FieldsQuotedOnlyWhenTheyMustBe) {
  struct Case {
    std::string in;
    std::string plain;   // RFC 4180 alone
    std::string export_; // with the export files' rules
  };
  // The literals are split before "em" because e is a hex digit and would be read as part of the
  // escape \x83.
  const Case cases[] = {
      {"", "", ""},
      {"plain text", "plain text", "plain text"},
      {"a,b", "\"a,b\"", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\"", "\"two\nlines\""},
      {"cr\r", "\"cr\r\"", "\"cr\r\""},
      {" lead", " lead", "\" lead\""},
      {"\tlead", "\tlead", "\"\tlead\""},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp", "\"\xc2\xa0nbsp\""},
      {"\xe2\x80\x83" "em", "\xe2\x80\x83" "em", "\"\xe2\x80\x83" "em\""},
      {"trail ", "trail ", "trail "},
      {"\\.", "\\.", "\"\\.\""},
      {"\\.x", "\\.x", "\\.x"},
      {"\xff bad", "\xff bad", "\xff bad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Field(c.in), c.plain) << c.in;
    EXPECT_EQ(Field(c.in, kExportRules), c.export_) << c.in;
  }
}

TEST(CSV, RowJoinsWithCommasAndEndsWithALineFeed) {
  EXPECT_EQ(Row({"a", "", "b,c", " d"}, kExportRules), "a,,\"b,c\",\" d\"\n");
  // A row without fields still gets its line feed.
  EXPECT_EQ(Row({}), "\n");
}

}  // namespace
}  // namespace zx::csv
