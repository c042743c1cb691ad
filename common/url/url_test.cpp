#include "common/url/url.hpp"

#include <gtest/gtest.h>

namespace zx::url {
namespace {

TEST(Url, ParsesAsABrowserWould) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"https://registry.test/api//packages/pkg", "https://registry.test/api//packages/pkg"},
      {"https://registry.test/packages/my pkg", "https://registry.test/packages/my%20pkg"},
      {"HTTPS://Registry.TEST", "https://registry.test/"},
      {"  http://127.0.0.1:8080/packages/a\n", "http://127.0.0.1:8080/packages/a"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Url, TextWithoutASchemeHasNoBase) {
  auto got = parse("/packages/pkg");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "relative URL without a base");
  EXPECT_FALSE(parse("https://[::1/"));
}

TEST(Url, LogsShowNeitherCredentialsNorQueries) {
  EXPECT_EQ(for_log("http://user:secret@proxy.test:3128"), "http://proxy.test:3128");
  EXPECT_EQ(for_log("https://cdn.test/blob?sig=abc&exp=1#x"), "https://cdn.test/blob");
}

TEST(Url, AQueryComponentKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(query_escape("a b&c=d/e?f+g%h~i-j_k.l"), "a+b%26c%3Dd%2Fe%3Ff%2Bg%25h~i-j_k.l");
  EXPECT_EQ(query_escape("\xc3\xa9"), "%C3%A9");
}

}  // namespace
}  // namespace zx::url
