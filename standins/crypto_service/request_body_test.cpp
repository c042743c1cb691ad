/*
 * Checks the body reader against nlohmann's own parser, then that a long payload stays a view into
 * the request, and last that malformed bodies are refused with one kind of error.
 */
#include "standins/crypto_service/request_body.hpp"

#include <gtest/gtest.h>

#include <random>

#include "common/base64.hpp"

namespace zx::cryptoservice {
namespace {

using ojson = nlohmann::ordered_json;

// The fixed seed gives the same bytes in each run, so a failure can be repeated.
std::string randomBytes(std::size_t n) {
  std::mt19937 rng(5);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// What the routes read of a body, long texts put back among the members; the order of the
// members is not read.
nlohmann::json asRead(const RequestBody& b) {
  // Dumping and parsing again turns the ordered members into nlohmann's sorted kind, which
  // compares without regard to order.
  nlohmann::json out = nlohmann::json::parse(b.members.dump());
  for (const auto& [k, v] : b.longTexts) out[k] = std::string(v);
  return out;
}

TEST(RequestBody, ReadsWhatNlohmannReads) {
  // 5000 characters lie above the reader's limit of 4096, so the plain long text below becomes a
  // view, while the one with an escape is unescaped into the members.
  const std::string longText(5000, 'A');
  const std::string cases[] = {
      R"({})",
      R"({"plaintext":"bQ==","sign_as":"demo@zembrix.test","is_text":false})",
      R"( { "a" : "quote\" back\\slash \u00e9 \ud83d\ude00" , "n" : -12 , "u" : 18446744073709551615, "f": 1.5e3 } )",
      R"({"t":true,"f":false,"z":null,"list":[1,"two",{"three":[3]}],"o":{"k":{"deep":"x"}}})",
      R"({"dup":1,"dup":"last"})",
      R"({"long":")" + longText + R"(","after":1})",
      R"({"long with escapes":")" + longText + R"(\n"})",
      R"({"esc\"aped key":"v"})",
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.substr(0, 80));
    // A copy of its own, because the reader may enlarge the buffer and its views point into it.
    std::string body = c;
    auto read = ParseRequestBody(body);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(asRead(*read), nlohmann::json::parse(c));
  }
}

TEST(RequestBody, ABlockSizedPayloadIsDecodedFromWhereItLies) {
  // 2097153 bytes, which base64 turns into 2796204 characters, far over the limit for a view.
  const std::string block = randomBytes(2 * 1024 * 1024 + 1);
  std::string body = ojson{{"plaintext", base64::encode(block)}, {"sign_as", "demo@zembrix.test"}, {"is_text", false}}.dump();
  auto read = ParseRequestBody(body);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->longTexts.count("plaintext"), 1u);
  const std::string_view text = read->longTexts.at("plaintext");
  // A view into the request itself: no document and no copy holds the payload.
  EXPECT_GE(text.data(), body.data());
  EXPECT_LE(text.data() + text.size(), body.data() + body.size());
  EXPECT_FALSE(read->members.contains("plaintext"));
  EXPECT_EQ(read->decoded("plaintext").value_or("<bad>"), block);
  EXPECT_EQ(read->text("sign_as"), "demo@zembrix.test");
  // An absent member reads as the empty text, which decodes to no bytes instead of failing.
  EXPECT_EQ(read->decoded("missing").value_or("<bad>"), "");
  // A long text that is not base64 fails as a short one does.
  std::string bad = R"({"plaintext":")" + std::string(6000, '!') + R"("})";
  // Reading succeeds, since the text is valid JSON; only decoding it finds the illegal characters.
  auto badRead = ParseRequestBody(bad);
  ASSERT_TRUE(badRead);
  ASSERT_FALSE(badRead->decoded("plaintext"));
  EXPECT_TRUE(badRead->decoded("plaintext").error().is(base64::kErrIllegal));
}

TEST(RequestBody, RefusesWhatIsNotOneObject) {
  // Among these are a second object after a complete one, an unknown escape, a byte that is not
  // UTF-8 and a long text that never ends.
  for (std::string body : {std::string(), std::string("null"), std::string("[1]"), std::string("\"text\""),
                           std::string("{"), std::string(R"({"a":1} {"b":2})"), std::string(R"({"a":tru})"),
                           std::string(R"({"a":[1,}})"), std::string(R"({"a":"\q"})"), std::string("{\"a\":\"\xff\"}"),
                           std::string(R"({"a" 1})"), std::string(R"({"long":")") + std::string(5000, 'A')}) {
    SCOPED_TRACE(body.substr(0, 40));
    auto read = ParseRequestBody(body);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().is(kErrBodyNotObject));
  }
}

}  // namespace
}  // namespace zx::cryptoservice
