#include "drive/filesync_daemon/collection/id.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <string>
#include <unordered_set>
#include <vector>

namespace zx::collection {
namespace {

std::string raw(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

std::string seq(int from, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(from + i));
  return s;
}

const ID kSample = ToID(raw({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                             0xcc, 0xdd, 0xee, 0xff}));

TEST(ID, TextForms) {
  const ID zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.UUID(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(zero.String(), std::string(22, 'A') + "==");
  EXPECT_EQ(zero.URLEncode(), std::string(22, 'A') + "==");

  EXPECT_EQ(kSample.UUID(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(kSample.String(), "ABEiM0RVZneImaq7zN3u/w==");
  EXPECT_EQ(kSample.URLEncode(), "ABEiM0RVZneImaq7zN3u_w==");
  EXPECT_EQ(kSample.MarshalJSON(), "\"ABEiM0RVZneImaq7zN3u/w==\"");
  EXPECT_EQ(fmt::format("{}", kSample), kSample.String());

  const ID both = ToID(raw({0xfb, 0xff}));
  EXPECT_EQ(both.String(), "+/8AAAAAAAAAAAAAAAAAAA==");
  EXPECT_EQ(both.URLEncode(), "-_8AAAAAAAAAAAAAAAAAAA==");
}

TEST(ID, EveryTextFormRoundTrips) {
  for (int i = 0; i < 50; ++i) {
    auto id = NewID();
    ASSERT_TRUE(id);
    auto fromUrl = Base64URLIDToID(id->URLEncode());
    ASSERT_TRUE(fromUrl) << id->URLEncode();
    EXPECT_EQ(*fromUrl, *id);

    std::string upper = id->UUID();
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    std::string bare = id->UUID();
    bare.erase(std::remove(bare.begin(), bare.end(), '-'), bare.end());
    for (const std::string& text : {id->UUID(), upper, "{" + id->UUID() + "}", "[" + upper + ")",
                                    "urn:uuid:" + id->UUID(), "URN:Uuid:" + upper, bare}) {
      auto parsed = UUIDToID(text);
      ASSERT_TRUE(parsed) << text << ": " << parsed.error().message();
      EXPECT_EQ(*parsed, *id) << text;
    }

    ID fromJson;
    ASSERT_TRUE(fromJson.UnmarshalJSON(id->MarshalJSON()));
    EXPECT_EQ(fromJson, *id);
    ASSERT_TRUE(ByteToUUID(id->view()));
    EXPECT_EQ(*ByteToUUID(id->view()), id->UUID());
  }
}

TEST(ID, UUIDToIDRefusesMalformedText) {
  const std::string good = kSample.UUID();
  std::string hyphenAt9 = good;
  std::swap(hyphenAt9[8], hyphenAt9[9]);
  std::string notHex = good;
  notHex[0] = 'g';
  const struct {
    std::string text, message;
  } cases[] = {
      {good.substr(0, 35), "invalid UUID length: 35"},
      {good + "0", "invalid UUID length: 37"},
      {"", "invalid UUID length: 0"},
      {hyphenAt9, "invalid UUID format"},
      {notHex, "invalid UUID format"},
      {"urn:uuix:" + good, "invalid urn prefix: \"urn:uuix:\""},
      {std::string(32, 'z'), "invalid UUID format"},
      {"{" + hyphenAt9 + "}", "invalid UUID format"},
  };
  for (const auto& c : cases) {
    auto id = UUIDToID(c.text);
    ASSERT_FALSE(id) << c.text;
    EXPECT_EQ(id.error().message(), c.message) << c.text;
  }
}

TEST(ID, Base64URLIDToIDKeepsSixteenBytes) {
  auto four = Base64URLIDToID("AQIDBA==");
  ASSERT_TRUE(four);
  EXPECT_EQ(*four, ToID(raw({1, 2, 3, 4})));
  EXPECT_EQ(four->view().substr(4), std::string(12, '\0'));

  auto twenty = Base64URLIDToID("AQIDBAUGBwgJCgsMDQ4PEBESExQ=");
  ASSERT_TRUE(twenty);
  EXPECT_EQ(twenty->str(), seq(1, 16));

  for (const char* bad : {"ABEiM0RVZneImaq7zN3u_w",     // unpadded
                          "ABEiM0RVZneImaq7zN3u/w==",   // standard alphabet "/"
                          "+/8AAAAAAAAAAAAAAAAAAA==",   // standard alphabet "+"
                          "ABEiM0RVZneImaq7zN3u_w=",    // wrong padding
                          "not base64!"}) {
    EXPECT_FALSE(Base64URLIDToID(bad)) << bad;
  }
}

TEST(ID, UnmarshalJSON) {
  ID id;
  ASSERT_TRUE(id.UnmarshalJSON("\"ABEiM0RVZneImaq7zN3u/w==\""));
  EXPECT_EQ(id, kSample);

  const std::string version44 = "\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\"";
  for (const std::string& bad : {version44,
                                 std::string("\"ABEiM0RVZneImaq7zN3u_w==\""),  // URL alphabet
                                 std::string("\"-_8AAAAAAAAAAAAAAAAAAA==\""),
                                 std::string("\"ABEiM0RVZneImaq7zN3u/w\""),  // unpadded
                                 std::string("42"), std::string("null"), std::string("\"AB")}) {
    ID out = kSample;
    EXPECT_FALSE(out.UnmarshalJSON(bad)) << bad;
    EXPECT_EQ(out, kSample) << "a failed read leaves the value alone";
  }
  Version v;
  ASSERT_TRUE(v.UnmarshalJSON(version44));
  EXPECT_EQ(v.str(), seq(0, 32));
}

TEST(Version, TextForms) {
  const Version v = ToVersion(seq(0, 32));
  EXPECT_EQ(v.String(), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  EXPECT_EQ(v.MarshalJSON(), "\"" + v.String() + "\"");
  EXPECT_EQ(v.UUID(),
            "00010203-0405-0607-0809-0a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(v.UUID().size(), 68u);
  EXPECT_EQ(Version{}.String(), std::string(43, 'A') + "=");

  auto fresh = NewVer();
  ASSERT_TRUE(fresh);
  Version back;
  ASSERT_TRUE(back.UnmarshalJSON(fresh->MarshalJSON()));
  EXPECT_EQ(back, *fresh);

  Version out;
  auto err = out.UnmarshalJSON(kSample.MarshalJSON());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "decoded data length does not match Version length");
}

TEST(Bytes, ToIDAndToVersionCopyWhatFits) {
  EXPECT_EQ(ToID(seq(1, 20)).str(), seq(1, 16));
  EXPECT_EQ(ToID(std::string_view{}), ID{});
  EXPECT_EQ(ToVersion(seq(1, 16)).str(), seq(1, 16) + std::string(16, '\0'));
  EXPECT_EQ(ToVersion(seq(1, 40)).str(), seq(1, 32));
  const std::vector<std::uint8_t> bytes{9, 8, 7};
  EXPECT_EQ(ToID(std::span<const std::uint8_t>(bytes)).str(), raw({9, 8, 7}) + std::string(13, '\0'));

  EXPECT_EQ(*ByteToUUID(kSample.view()), kSample.UUID());
  for (int n : {0, 15, 17}) {
    auto r = ByteToUUID(seq(0, n));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("invalid UUID (got {} bytes)", n));
  }
}

TEST(Random, FreshValuesEveryTime) {
  std::unordered_set<ID> ids;
  std::unordered_set<Version> versions;
  for (int i = 0; i < 100; ++i) {
    auto id = NewID();
    auto v = NewVer();
    ASSERT_TRUE(id && v);
    EXPECT_FALSE(id->IsZero());
    EXPECT_FALSE(v->IsZero());
    ids.insert(*id);
    versions.insert(*v);
  }
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(versions.size(), 100u);
}

TEST(Json, RecordsCarryTheStandardBase64Text) {
  const Version v = ToVersion(seq(0, 32));
  const nlohmann::json j = {{"id", kSample}, {"version", v}};
  EXPECT_EQ(j.dump(),
            R"({"id":"ABEiM0RVZneImaq7zN3u/w==","version":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})");
  EXPECT_EQ(j.at("id").get<ID>(), kSample);
  EXPECT_EQ(j.at("version").get<Version>(), v);
  EXPECT_THROW((void)j.at("version").get<ID>(), nlohmann::json::exception);
  EXPECT_THROW((void)nlohmann::json(7).get<Version>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace zx::collection
