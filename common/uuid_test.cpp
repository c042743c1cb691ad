/*
 * Checks UUID formatting, parsing and random generation against one sample value. Accepted
 * spellings must all give the same bytes, and refused ones must give the exact message and error
 * kind, so a change of wording in parse() fails here too.
 */
#include "common/uuid.hpp"

#include <gtest/gtest.h>

namespace {

// Its digits include letters, so the upper-case spellings below really exercise case handling.
const zx::uuid::Bytes kSample = {0x12, 0x3e, 0x45, 0x67, 0xe8, 0x9b, 0x12, 0xd3,
                                 0xa4, 0x56, 0x42, 0x66, 0x14, 0x17, 0x40, 0x00};

TEST(Uuid, FormatsCanonicalLowerCase) {
  EXPECT_EQ(zx::uuid::format(kSample), "123e4567-e89b-12d3-a456-426614174000");
  EXPECT_EQ(zx::uuid::format(zx::uuid::Bytes{}), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, ParsesEveryAcceptedForm) {
  for (const char* text : {
           "123e4567-e89b-12d3-a456-426614174000",
           "123E4567-E89B-12D3-A456-426614174000",
           "{123e4567-e89b-12d3-a456-426614174000}",
           "urn:uuid:123e4567-e89b-12d3-a456-426614174000",
           "URN:UUID:123e4567-e89b-12d3-a456-426614174000",
           "123e4567e89b12d3a456426614174000",
       }) {
    auto r = zx::uuid::parse(text);
    // Stops the test on failure, because the next line reads the value out of the result.
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(*r, kSample) << text;
  }
}

TEST(Uuid, RandomV4CarriesItsVersionAndVariant) {
  const auto a = zx::uuid::random_v4(), b = zx::uuid::random_v4();
  EXPECT_NE(a, b);
  const std::string text = zx::uuid::format(a);
  // Character 14 opens the third group and shows the high half of byte 6; character 19 opens the
  // fourth and shows that of byte 8, where the variant bits 10 leave only 8, 9, a or b.
  EXPECT_EQ(text[14], '4') << text;
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
}

TEST(Uuid, RefusesMalformedText) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The last two reach the digit check by other routes: 31 digits and a hyphen make 32 characters,
  // so no hyphen positions are tested, and the doubled brace makes 38, so one brace remains as the
  // last digit.
  const Case cases[] = {
      {"", "invalid UUID length: 0"},
      {"123e4567-e89b-12d3-a456-42661417400", "invalid UUID length: 35"},
      {"123e4567-e89b-12d3-a456-4266141740000", "invalid UUID length: 37"},
      {"urn:uuid-123e4567-e89b-12d3-a456-426614174000", "invalid urn prefix: \"urn:uuid-\""},
      {"123e4567e-89b-12d3-a456-426614174000", "invalid UUID format"},  // hyphen at 9
      {"123e4567-e89b-12d3-a456-42661417400g", "invalid UUID format"},
      {"123e4567+e89b+12d3+a456+426614174000", "invalid UUID format"},
      {"123e4567e89b12d3a45642661417400-", "invalid UUID format"},
      {"{123e4567-e89b-12d3-a456-42661417400}}", "invalid UUID format"},
  };
  for (const auto& c : cases) {
    auto r = zx::uuid::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
    EXPECT_TRUE(r.error().is(zx::uuid::kErrInvalid));
  }
}

}  // namespace
