#include "navwatch/src/websocket/navigation_event.hpp"

#include <gtest/gtest.h>

#include <random>

#include "common/hex.hpp"
#include "proto/explorer.pb.h"

namespace zx::navwatch::websocket {
namespace {

TEST(NavigationEvent, WorkedExamplesHaveTheirExactBytes) {
  const std::string p127(127, 'a'), p128(128, 'b'), p300(300, 'c');
  struct Case {
    std::string path;
    std::string head;  // the bytes before the path
  } cases[] = {
      {"", ""},
      {"C:\\Users", "\x0a\x08"},
      {"C:\\M\xc3\xbcll", "\x0a\x08"},  // sized in UTF-8 bytes: 08, not 07
      {p127, "\x0a\x7f"},
      {p128, "\x0a\x80\x01"},
      {p300, "\x0a\xac\x02"},
  };
  for (const auto& c : cases) {
    auto bytes = encode_navigation_event(c.path);
    EXPECT_EQ(bytes, c.head + c.path) << c.path.size();
    explorer::NavigationEvent decoded;
    ASSERT_TRUE(decoded.ParseFromString(bytes));
    EXPECT_EQ(decoded.path(), c.path);
    EXPECT_EQ(decoded.SerializeAsString(), bytes);
  }
  EXPECT_EQ(hex::encode(encode_navigation_event("C:\\Users")), "0a08433a5c5573657273");
}

TEST(NavigationEvent, VarintsMatchTheStandardEncoderAcrossEveryLength) {
  struct Case {
    std::uint64_t value;
    std::string bytes;
  } cases[] = {{0, std::string(1, '\0')},
               {1, "\x01"},
               {127, "\x7f"},
               {128, "\x80\x01"},
               {16383, "\xff\x7f"},
               {16384, "\x80\x80\x01"},
               {UINT64_MAX, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"}};
  for (const auto& c : cases) {
    std::string out = "x";
    write_varint(c.value, out);
    EXPECT_EQ(out, "x" + c.bytes) << c.value;
  }
}

TEST(NavigationEvent, RandomPathsDecodeToThemselves) {
  std::mt19937 rng(123);
  for (int i = 0; i < 200; ++i) {
    // Paths of up to three varint bytes of length, built from ASCII and two-, three- and
    // four-byte UTF-8 characters.
    std::size_t n = std::uniform_int_distribution<std::size_t>(1, i < 190 ? 400 : 20000)(rng);
    std::string path = "C:\\";
    static const char* pieces[] = {"a", "\\", " ", "\xc3\xbc", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "Z"};
    while (path.size() < n) path += pieces[rng() % 7];
    auto bytes = encode_navigation_event(path);
    explorer::NavigationEvent decoded;
    ASSERT_TRUE(decoded.ParseFromString(bytes));
    EXPECT_EQ(decoded.path(), path);
    EXPECT_EQ(decoded.SerializeAsString(), bytes);
  }
}

}  // namespace
}  // namespace zx::navwatch::websocket
