#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zx::utf8 {
namespace {

TEST(UTF8, WellFormedSequencesOnly) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {std::string("a\0b", 3), true},
      {"\x7f", true},
      {"\xc2\x80", true},                   // U+0080, the shortest two-byte sequence
      {"\xdf\xbf", true},                   // U+07FF
      {"\xe0\xa0\x80", true},               // U+0800
      {"\xed\x9f\xbf", true},               // U+D7FF, just below the surrogates
      {"\xee\x80\x80", true},               // U+E000, just above them
      {"\xef\xbf\xbf", true},               // U+FFFF, a noncharacter but well formed
      {"\xf0\x90\x80\x80", true},           // U+10000
      {"\xf4\x8f\xbf\xbf", true},           // U+10FFFF, the last code point
      {"ok \xc3\xa9", true},
      {"\xc0\x80", false},                  // overlong NUL
      {"\xc1\xbf", false},                  // overlong U+007F
      {"\xe0\x9f\xbf", false},              // overlong U+07FF
      {"\xf0\x8f\xbf\xbf", false},          // overlong U+FFFF
      {"\xed\xa0\x80", false},              // U+D800, a high surrogate
      {"\xed\xbf\xbf", false},              // U+DFFF, a low surrogate
      {"\xed\xa0\xbd\xed\xb8\x80", false},  // a surrogate pair spelt out
      {"\xf4\x90\x80\x80", false},          // U+110000
      {"\xf5\x80\x80\x80", false},
      {"\xf8\x88\x80\x80\x80", false},      // the old five-byte form
      {"\xff", false},
      {"\x80", false},                      // a lone continuation byte
      {"\xc3", false},                      // cut short
      {"\xe2\x82", false},
      {"\xf0\x9f\x98", false},
      {"a\xc3", false},
      {"\xc3(", false},                     // a lead byte followed by no continuation
  };
  for (const auto& c : cases) EXPECT_EQ(Valid(c.text), c.valid) << ::testing::PrintToString(c.text);
}

TEST(UTF8, DecodeGivesTheFirstCodePointAndItsLength) {
  std::int32_t cp = -7;
  EXPECT_EQ(Decode("", cp), 0u);
  EXPECT_EQ(Decode("\xed\xa0\x80", cp), 0u);
  EXPECT_EQ(cp, -7) << "a refused sequence leaves the code point alone";
  EXPECT_EQ(Decode("\xc3\xa9t\xc3\xa9", cp), 2u);
  EXPECT_EQ(cp, 0xe9);
  EXPECT_EQ(Decode("\xf0\x9f\x98\x80!", cp), 4u);
  EXPECT_EQ(cp, 0x1f600);
}

TEST(UTF8, LossyReplacesEachBrokenPartOnce) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"PROXY a:1", "PROXY a:1"},
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"\xE2\x82", "\uFFFD"},          // a sequence cut short is one part
      {"\xE2\x82\xACx\xC0\xAF", "\u20ACx\uFFFD\uFFFD"},  // an overlong form is two
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate is never a sequence
  };
  for (const auto& c : cases) EXPECT_EQ(Lossy(c.in), c.want) << c.in;
}

TEST(UTF8, CaseBlindEqualityInsideAndOutsideASCII) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Desktop.INI", "desktop.ini", true},
      {"thumbs.db", "thumbs.dc", false},
      {"abc", "abcd", false},
      {"\xC3\x84rger", "\xC3\xA4RGER", true},   // Ä and ä
      {"\xE2\x84\xAA", "k", true},              // the Kelvin sign's lower case is ASCII
      {"@[`{", "@[`{", true},
      {"[", "{", false},                          // not letters: no case
  };
  for (const auto& c : cases) EXPECT_EQ(EqualIgnoringCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_EQ(ToLower("MiXeD \xC3\x84 Case"), "mixed \xC3\xA4 case");
}

}  // namespace
}  // namespace zx::utf8
