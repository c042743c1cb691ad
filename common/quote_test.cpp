/*
 * Pins the exact output of quote and backquote, from plain text through controls and unprintable
 * characters to malformed UTF-8. Expected values are mostly raw strings, so their backslashes are
 * literal output characters.
 */
#include "common/quote.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Quote, EscapesLikeTheMessageFormat) {
  struct Case {
    std::string text, quoted;
  };
  // The text with a NUL passes its length, 4, because a plain literal would end at the NUL.
  // "a\xff" and "b" are separate literals because b would otherwise be read as a further hex
  // digit.
  const Case cases[] = {
      {"", R"("")"},
      {"done", R"("done")"},
      {"done ", R"("done ")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      {"\xc2\xa0", R"("\u00a0")"},                // no-break space is not printable
      {"\xc2\xad", R"("\u00ad")"},                // soft hyphen (format character)
      {"\xe2\x80\x8b", R"("\u200b")"},            // zero-width space
      {"\xee\x80\x80", R"("\ue000")"},            // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},    // language tag
      {"a\xff" "b", R"("a\xffb")"},               // invalid byte
      {"\xc3(", R"("\xc3(")"},                    // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},      // an encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},              // overlong form
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},       // a real replacement character stays
  };
  for (const auto& c : cases) EXPECT_EQ(zx::quote(c.text), c.quoted) << c.quoted;
}

TEST(Quote, BackquotesOnlyWhatCanStandUnchanged) {
  EXPECT_EQ(zx::backquote("{\"a\": 1}"), "`{\"a\": 1}`");
  EXPECT_EQ(zx::backquote("tab\there"), "`tab\there`");
  EXPECT_EQ(zx::backquote(""), "``");
  // Falls back to double quotes, where a back quote needs no escape.
  EXPECT_EQ(zx::backquote("a`b"), R"("a`b")");
  EXPECT_EQ(zx::backquote("line\n"), R"("line\n")");
  // The three bytes decode to U+FEFF, which is valid UTF-8 but would be invisible between back
  // quotes.
  EXPECT_EQ(zx::backquote("\xef\xbb\xbfx"), R"("\ufeffx")");
  EXPECT_EQ(zx::backquote("\xff"), R"("\xff")");
}

}  // namespace
