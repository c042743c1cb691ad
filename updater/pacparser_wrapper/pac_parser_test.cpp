#include "updater/pacparser_wrapper/pac_parser.hpp"

#include <gtest/gtest.h>

namespace zx::updater::pacparser_wrapper {
namespace {

// Answers with what the engine was handed, so that a test sees the URL and host as passed on.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? "" : result.error();
}

constexpr std::string_view kEcho = R"(function FindProxyForURL(url, host) { return "PROXY " + url + " " + host; })";

TEST(PacParser, HandsTheEngineTheURLAsTheParserWritesIt) {
  auto parser = PacParser::create(kEcho);
  ASSERT_TRUE(parser) << parser.error();
  struct Case {
    std::string_view url, want;
  } cases[] = {
      {"http://Registry.EXAMPLE:80/packages/a", "PROXY http://registry.example/packages/a registry.example"},
      {"https://registry.example:443", "PROXY https://registry.example/ registry.example"},
      {"https://registry.example:8443/x?y=1", "PROXY https://registry.example:8443/x?y=1 registry.example"},
  };
  for (const auto& c : cases) {
    auto answer = parser->find_proxy(c.url);
    ASSERT_TRUE(answer) << c.url << ": " << answer.error();
    EXPECT_EQ(*answer, c.want);
  }
}

TEST(PacParser, UnusableInputComesBackAsErrorTexts) {
  auto parser = PacParser::create(kEcho);
  ASSERT_TRUE(parser);
  testing::internal::CaptureStdout();
  auto not_a_url = parser->find_proxy("registry.example/packages");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "relative URL without a base\n");
  EXPECT_EQ(error_of(not_a_url), "invalid url!");
  EXPECT_EQ(error_of(parser->find_proxy("mailto:ops@example.com")), "url has no host!");
}

TEST(PacParser, AScriptThatDoesNotLoadLeavesTheEngineFree) {
  for (std::string_view broken : {"function FindProxyForURL(url, host) {", "throw new Error('at load');"}) {
    auto parser = PacParser::create(broken);
    EXPECT_EQ(error_of(parser), "pac parse failed!") << broken;
  }
  EXPECT_EQ(error_of(PacParser::create(std::string("var a = 1;\0var b = 2;", 22))),
            "pac script contains a NUL character!");
  auto good = PacParser::create(kEcho);
  ASSERT_TRUE(good) << good.error();
  EXPECT_TRUE(good->find_proxy("http://a.example/"));
}

TEST(PacParser, NoAnswerIsAnErrorAndABrokenAnswerIsReplaced) {
  struct Case {
    std::string_view script;
    std::expected<std::string, std::string> want;
  } cases[] = {
      {"var nothing = 1;", std::unexpected("pac script gave no answer!")},
      {"function FindProxyForURL(url, host) { throw 'no'; }", std::unexpected("pac script gave no answer!")},
      // The engine passes each character on as one byte: U+00FF arrives as a lone 0xFF.
      {"function FindProxyForURL(url, host) { return 'PROXY \\u00ff:1; DIRECT'; }", "PROXY \uFFFD:1; DIRECT"},
  };
  for (const auto& c : cases) {
    auto parser = PacParser::create(c.script);
    ASSERT_TRUE(parser) << c.script << ": " << parser.error();
    EXPECT_EQ(parser->find_proxy("http://a.example/"), c.want) << c.script;
  }
}

}  // namespace
}  // namespace zx::updater::pacparser_wrapper
