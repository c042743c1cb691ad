#include "drive/filesync_daemon/httpclient/json_body.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "common/base64.hpp"

namespace zx::httpclient {
namespace {

using nlohmann::ordered_json;

std::string randomBytes(std::size_t n) {
  std::mt19937 rng(11);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// The text the body had when it was a JSON value with the base64 member first.
std::string asValue(std::string_view key, std::string_view bytes, const ordered_json& rest) {
  ordered_json whole;
  whole[std::string(key)] = base64::encode(bytes);
  for (const auto& [k, v] : rest.items()) whole[k] = v;
  return whole.dump();
}

TEST(JSONBody, WritesTheSameTextAsTheJSONValue) {
  struct Case {
    const char* what;
    std::string key;
    std::string bytes;
    ordered_json rest;
  };
  const Case cases[] = {
      {"no bytes, no members", "plaintext", "", ordered_json::object()},
      {"one byte", "plaintext", "\x01", {{"sign_as", "demo@zembrix.test"}, {"is_text", false}}},
      {"two bytes", "ciphertext", "ab", {{"decrypt_for", "a"}, {"decrypt_key_version", 7}, {"is_text", true}}},
      {"a block, across the encoder's pieces", "plaintext", randomBytes(2 * 1024 * 1024 + 5),
       {{"sign_as", "demo@zembrix.test"}, {"is_text", false}}},
      {"texts that need escapes", "plaintext", "x",
       {{"sign_as", "quote\" back\\slash\nnew line\x01 é ✓"}, {"n", -1}, {"f", 1.5}, {"nothing", nullptr}}},
      {"nested values", "plaintext", "xyz", {{"list", {1, "two"}}, {"object", {{"a", {{"b", true}}}}}}},
      {"a key that needs escapes", "pl\"ain", "xyz", {{"signature", base64::encode("sig")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto body = JSONWithBytes::Make(c.key, c.bytes, c.rest);
    ASSERT_TRUE(body) << body.error().message();
    const std::string text = body->text();
    EXPECT_EQ(text, asValue(c.key, c.bytes, c.rest));
    EXPECT_EQ(body->size(), text.size());
    EXPECT_EQ(base64::decode(ordered_json::parse(text)[c.key].get<std::string>()).value_or("<bad>"), c.bytes);
  }
  // An absent set of members is none.
  EXPECT_EQ(JSONWithBytes::Make("plaintext", "m", nullptr)->text(), R"({"plaintext":"bQ=="})");
}

// The HTTP client asks for the body piece by piece, of whatever sizes its buffer leaves, and
// from the start again when it sends the request once more.
TEST(JSONBody, PiecesOfAnySizeJoinIntoTheWholeText) {
  const std::string bytes = randomBytes(100'003);
  auto body = JSONWithBytes::Make("plaintext", bytes, {{"sign_as", "demo@zembrix.test"}, {"is_text", false}});
  ASSERT_TRUE(body);
  const std::string whole = asValue("plaintext", bytes, {{"sign_as", "demo@zembrix.test"}, {"is_text", false}});
  ASSERT_EQ(body->size(), whole.size());
  for (std::size_t piece : {1u, 2u, 3u, 4u, 5u, 7u, 13u, 4096u, 65'537u, 524'288u}) {
    SCOPED_TRACE(piece);
    std::string joined;
    std::string buf(piece, '#');
    for (std::size_t offset = 0; offset < body->size();) {
      const std::size_t n = body->write(offset, buf);
      ASSERT_GT(n, 0u) << offset;
      ASSERT_LE(n, piece);
      joined.append(buf, 0, n);
      offset += n;
    }
    EXPECT_EQ(joined, whole);
    EXPECT_EQ(body->write(body->size(), buf), 0u);  // nothing past the end
  }
  // From any offset, such as one inside a group of four base64 characters.
  for (std::size_t offset : {std::size_t{0}, std::size_t{20}, std::size_t{21}, std::size_t{22}, std::size_t{23},
                             std::size_t{24}, std::size_t{133'000}, whole.size() - 3}) {
    std::string buf(333, '#');
    const std::size_t n = body->write(offset, buf);
    EXPECT_EQ(buf.substr(0, n), whole.substr(offset, 333)) << offset;
  }
}

TEST(JSONBody, RefusesWhatTheJSONValueRefuses) {
  // Text that is not UTF-8 cannot be JSON: both ways fail the same, before anything is sent.
  auto body = JSONWithBytes::Make("plaintext", "m", {{"sign_as", "bad \xff"}});
  ASSERT_FALSE(body);
  auto value = EncodeJSON({{"plaintext", "bQ=="}, {"sign_as", "bad \xff"}});
  ASSERT_FALSE(value);
  EXPECT_EQ(body.error().message(), value.error().message());
  EXPECT_TRUE(body.error().message().starts_with("json: ")) << body.error().message();

  auto notObject = JSONWithBytes::Make("plaintext", "m", ordered_json::array({1, 2}));
  ASSERT_FALSE(notObject);
}

}  // namespace
}  // namespace zx::httpclient
