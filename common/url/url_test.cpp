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
      {"http://Proxy.Example:80", "http://proxy.example/"},
      {"https://Proxy.Example:443/x", "https://proxy.example/x"},
      {"https://proxy.example:80", "https://proxy.example:80/"},
      {"http://proxy.example:0080", "http://proxy.example/"},
      {"http:proxy.example:3128", "http://proxy.example:3128/"},
      {"http://[::1]:3128", "http://[::1]:3128/"},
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

TEST(Url, WebURLsNameTheirHost) {
  struct Case {
    std::string_view text, scheme, host;
  } cases[] = {
      {"HTTP://WWW.Example.COM:80/a?b", "http", "www.example.com"},
      {"http://[::1]:8080/", "http", "[::1]"},
      {"http://user:pw@10.0.0.1/", "http", "10.0.0.1"},
      {"mailto:someone@example.com", "mailto", ""},
      {"proxy.example:3128", "proxy.example", ""},
  };
  for (const auto& c : cases) {
    auto got = parse_url(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->scheme, c.scheme) << c.text;
    EXPECT_EQ(got->host, c.host) << c.text;
  }
}

TEST(Url, FailuresAreDescribedAsTheParserSeesThem) {
  struct Case {
    std::string_view text, description;
  } cases[] = {
      {"10.0.0.1:3128", "relative URL without a base"},
      {"http://proxy.example:port", "invalid port number"},
      {"http://proxy.example:65536", "invalid port number"},
      {"http://", "empty host"},
      {"http://:3128", "empty host"},
      {"http://bad host:3128", "invalid domain character"},
      {"http://[::1", "invalid IPv6 address"},
  };
  for (const auto& c : cases) {
    auto got = parse_url(c.text);
    ASSERT_FALSE(got) << c.text << " parsed as " << got->text;
    EXPECT_EQ(got.error().message(), c.description) << c.text;
  }
}

TEST(Url, LogsShowNeitherCredentialsNorQueries) {
  EXPECT_EQ(for_log("http://user:secret@proxy.test:3128"), "http://proxy.test:3128");
  EXPECT_EQ(for_log("https://cdn.test/blob?sig=abc&exp=1#x"), "https://cdn.test/blob");
  EXPECT_EQ(without_userinfo("http://user:secret@pac.test/proxy.pac?site=1"), "http://pac.test/proxy.pac?site=1");
  EXPECT_EQ(without_userinfo("http://user:p@ss@proxy.test:port"), "http://proxy.test:port");
  EXPECT_EQ(without_userinfo("http://proxy.test/a@b"), "http://proxy.test/a@b");
}

TEST(Url, AQueryComponentKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(query_escape("a b&c=d/e?f+g%h~i-j_k.l"), "a+b%26c%3Dd%2Fe%3Ff%2Bg%25h~i-j_k.l");
  EXPECT_EQ(query_escape("\xc3\xa9"), "%C3%A9");
}

TEST(Url, FileUrlsBecomeWindowsPaths) {
  struct Case {
    std::string_view url;
    std::optional<std::string> want;
  } cases[] = {
      {"file:///C:/Users/Ann/My%20Files", R"(C:\Users\Ann\My Files)"},
      {"file:///C:/a%20b", R"(C:\a b)"},
      {"file:///C%3A/x", R"(C:\x)"},
      {"file:///d%3a/x", R"(d:\x)"},
      {"file://localhost/D:/x", R"(D:\x)"},
      {"file://LOCALHOST/D:/x", R"(D:\x)"},
      {"file://srv/share/dir", R"(\\srv\share\dir)"},
      {"file:///C:/", R"(C:\)"},
      {"file:///C:/%C3%A9t%C3%A9", "C:\\\xC3\xA9t\xC3\xA9"},
      {"file:///x/y", std::nullopt},
      {"file:///CC:/y", std::nullopt},
      {"file:///1:/y", std::nullopt},
      {"file:///C:/%FF%FE", std::nullopt},
      {"file:///C:/a%5C..%5Cb", std::nullopt},
      {"file:///C:/a%2F..", std::nullopt},
      {"file:///C:/a%00b", std::nullopt},
      {"file:///", std::nullopt},
      {"::{20D04FE0-3AEA-1069-A2D8-08002B30309D}", std::nullopt},
      {"https://example.test/C:/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_path_from_file_url(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace zx::url
