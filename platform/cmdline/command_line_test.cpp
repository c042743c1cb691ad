#include "platform/cmdline/command_line.hpp"

#include <gtest/gtest.h>

namespace zx::platform::cmdline {
namespace {

TEST(CommandLine, SplitsByTheRuntimesRules) {
  const struct {
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {"a b\tc", {"a", "b", "c"}},
      {"  \"a b\"  c ", {"a b", "c"}},
      {R"(C:\dir\file)", {R"(C:\dir\file)"}},
      {R"("C:\dir\\" x)", {R"(C:\dir\)", "x"}},
      {R"(a\"b)", {"a\"b"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"("a""b")", {"a\"b"}},
      {R"(-u "HOST\x$(touch pwned)'y")", {"-u", R"(HOST\x$(touch pwned)'y)"}},
      {"\"\"", {""}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitArguments(c.text), c.words) << c.text;
}

TEST(CommandLine, AQuotedWordSplitsBackWhole) {
  for (std::string word : {"plain", "", "two words", R"(C:\Users\a b\)", R"(say "hi")", R"(back\\"slash)", "tab\there",
                           R"(x$(touch pwned)'y)", R"(\\server\share\)"}) {
    std::string text = QuoteArgument(word) + " " + QuoteArgument("next");
    EXPECT_EQ(SplitArguments(text), (std::vector<std::string>{word, "next"})) << text;
  }
  EXPECT_EQ(QuoteArgument(R"(HOST\alice)"), R"("HOST\alice")");
}

}  // namespace
}  // namespace zx::platform::cmdline
