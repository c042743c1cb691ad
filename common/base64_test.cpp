/*
 * Holds the encoder and decoder against known texts in the four variants, against malformed input,
 * and against each other on pseudo-random bytes. The tables pin exact characters. The round trips
 * add longer inputs, one of them large enough to need two pieces of the chunked OpenSSL calls.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using zx::base64::Variant;

TEST(Base64, EncodesEachVariant) {
  struct Case {
    std::string bytes;
    std::string standard, standard_raw, url, url_raw;
  };
  // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the two places where the
  // alphabets differ. Sixteen bytes leave a last group of one byte, hence two padding characters.
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
      {std::string(16, '\0'), "AAAAAAAAAAAAAAAAAAAAAA==", "AAAAAAAAAAAAAAAAAAAAAA",
       "AAAAAAAAAAAAAAAAAAAAAA==", "AAAAAAAAAAAAAAAAAAAAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zx::base64::encode(c.bytes, Variant::standard), c.standard);
    EXPECT_EQ(zx::base64::encode(c.bytes, Variant::standard_raw), c.standard_raw);
    EXPECT_EQ(zx::base64::encode(c.bytes, Variant::url), c.url);
    EXPECT_EQ(zx::base64::encode(c.bytes, Variant::url_raw), c.url_raw);
    // Into place, with nothing written past the text.
    std::string into(zx::base64::encoded_length(c.bytes.size()) + 1, '#');
    // For "foo" the buffer holds five marks: four are overwritten and the fifth must survive,
    // although OpenSSL ends its own output with a NUL.
    zx::base64::encode_standard_into(c.bytes, into.data());
    EXPECT_EQ(into, c.standard + "#");
    EXPECT_EQ(*zx::base64::decode(c.url, Variant::url), c.bytes);
    EXPECT_EQ(*zx::base64::decode(c.standard_raw, Variant::standard_raw), c.bytes);
  }
}

TEST(Base64, DecodingIsStrict) {
  struct Case {
    const char* text;
    Variant variant;
  };
  // Padded variants refuse a length that is not a multiple of 4 before looking at any character.
  // In "Zh==" the h stands for 33; after two characters the low four bits must be zero, and 33 &
  // 15 is 1.
  const Case bad[] = {
      {"Zg", Variant::standard},         // padding missing
      {"Zg=", Variant::standard},        // padding short
      {"Zg==", Variant::standard_raw},   // padding where there is none
      {"Zm9v=", Variant::standard},      // padding after a full group
      {"-_-_", Variant::standard},       // URL alphabet in standard text
      {"+/+/", Variant::url},            // standard alphabet in URL text
      {"Zm9v\n", Variant::standard},     // white space
      {"Zm 9v", Variant::standard},
      {"Z", Variant::standard_raw},      // a length no encoder makes
      {"Zh==", Variant::standard},       // low bits of the last character set
      {"Zm9", Variant::url},
  };
  for (const auto& c : bad) {
    auto r = zx::base64::decode(c.text, c.variant);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().is(zx::base64::kErrIllegal));
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 70; ++n) {
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    for (auto v : {Variant::standard, Variant::standard_raw, Variant::url, Variant::url_raw}) {
      auto back = zx::base64::decode(zx::base64::encode(bytes, v), v);
      ASSERT_TRUE(back) << n;
      EXPECT_EQ(*back, bytes);
    }
  }
  // Block-sized payloads, across the pieces the work is done in.
  std::string big(3 * (1 << 18) + 4097, '\0');
  for (auto& b : big) b = static_cast<char>(rng());
  for (auto v : {Variant::standard, Variant::standard_raw, Variant::url, Variant::url_raw}) {
    const std::string text = zx::base64::encode(big, v);
    // The 790529 bytes end in a group of two, so the padded text has 1054040 characters and the
    // raw text, without its single "=", 1054039.
    EXPECT_EQ(text.size(), v == Variant::standard || v == Variant::url ? (big.size() + 2) / 3 * 4
                                                                       : (big.size() * 4 + 2) / 3);
    EXPECT_EQ(*zx::base64::decode(text, v), big);
  }
}

}  // namespace
