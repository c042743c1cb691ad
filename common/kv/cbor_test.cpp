/*
 * Checks that records survive encoding and decoding, and that wrong types and malformed bytes end
 * in errors, not in made-up values.
 */
#include "common/kv/cbor.hpp"

#include <gtest/gtest.h>

#include <array>

namespace zx::kv::cbor {
namespace {

TEST(Cbor, RecordsRoundTripByFieldName) {
  Value rec = Value::object();
  // The explicit length keeps the leading zero byte, at which a plain literal would end.
  rec["ID"] = Bytes(std::string("\x00\x01\x02", 3));
  rec["Name"] = "a name";
  // 2^63 is one more than the largest signed 64-bit number, so the upper half of the unsigned
  // range is covered.
  rec["Big"] = std::uint64_t{1} << 63;
  rec["Neg"] = -5;
  rec["Flag"] = true;
  rec["Later"] = "a field this reader does not know";
  auto decoded = Decode(Encode(rec));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE((*decoded)["ID"].is_binary());  // a byte string, not text

  Reader r(*decoded, "Rec");
  // The nines show that the fourth byte is really zeroed and not just left alone.
  std::array<std::uint8_t, 4> id{9, 9, 9, 9};
  r.Bytes("ID", id.data(), id.size());
  EXPECT_EQ(id, (std::array<std::uint8_t, 4>{0, 1, 2, 0}));
  std::array<std::uint8_t, 2> cut{};
  r.Bytes("ID", cut.data(), cut.size());
  EXPECT_EQ(cut, (std::array<std::uint8_t, 2>{0, 1}));
  EXPECT_EQ(r.Text("Name"), "a name");
  EXPECT_EQ(r.Uint("Big"), std::uint64_t{1} << 63);
  EXPECT_EQ(r.Int("Neg"), -5);
  EXPECT_TRUE(r.Bool("Flag"));
  // Missing fields read as zero.
  EXPECT_EQ(r.Text("Missing"), "");
  EXPECT_EQ(r.Uint("Missing"), 0u);
  EXPECT_EQ(r.ByteString("Missing"), "");
  EXPECT_EQ(r.Field("Missing"), nullptr);
  EXPECT_TRUE(r.status());
}

TEST(Cbor, WrongTypesAndBadBytesAreErrors) {
  Value rec = Value::object();
  rec["Name"] = 7;
  rec["Neg"] = -1;
  auto decoded = Decode(Encode(rec));
  ASSERT_TRUE(decoded);
  {
    // Each block takes a new reader, since a failure stays with its reader.
    Reader r(*decoded, "Rec");
    EXPECT_EQ(r.Text("Name"), "");
    EXPECT_EQ(r.Text("Neg"), "");  // after the first failure everything reads as zero
    ASSERT_FALSE(r.status());
    EXPECT_EQ(r.status().error().message(), "decode Rec: field Name: want a text");
  }
  {
    Reader r(*decoded, "Rec");
    EXPECT_EQ(r.Uint("Neg"), 0u);
    EXPECT_FALSE(r.status());
  }
  {
    Reader r(Value("not a map"), "Rec");
    EXPECT_EQ(r.status().error().message(), "decode Rec: not a record");
  }
  EXPECT_FALSE(Decode(""));
  // 0xff is CBOR's break code, which cannot start a value.
  EXPECT_FALSE(Decode("\xff\xff"));
  EXPECT_FALSE(Decode(Encode(rec) + "trailing"));
}

}  // namespace
}  // namespace zx::kv::cbor
