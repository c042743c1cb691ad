/*
 * Runs Args on command lines built from word lists and checks the exit status, the bound variables
 * and what was printed. Both tests put a program name in front, make an argv of pointers into the
 * words and capture the output around Parse.
 */
#include "bench/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zx::bench {
namespace {

// An empty exit means the benchmark would run.
struct Parsed {
  std::optional<int> exit;
  std::string out, err;
};

// A benchmark's command line: two positional sizes, an option with bounds, a switch, a list.
struct CommandLine {
  std::size_t files = 50000, folders = 500, rounds = 3;
  bool quick = false;
  std::vector<std::size_t> sizes;

  Parsed parse(std::vector<std::string> words) {
    Args args("what the benchmark measures");
    args.Number("files", files, "new files")
        .Number("folders", folders, "folders they go into")
        .Number("--rounds", rounds, "rounds, the best taken", 1, 9)
        .Flag("--quick", quick, "a shorter run");
    // Parse takes argv[0] as the program's name, so without this word the first real argument
    // would be lost. It goes in before the pointers are taken, since inserting moves the strings.
    words.insert(words.begin(), "bench");
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto exit = args.Parse(static_cast<int>(argv.size()), argv.data());
    // Braced initializers run left to right, and fetching each text also ends its capture, so the
    // next call can start a new one.
    Parsed parsed{exit, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
    return parsed;
  }
};

TEST(BenchArgs, ValuesRunHelpEndsWithZeroAndWhatDoesNotFitWithTwoAndWhy) {
  CommandLine defaults;
  EXPECT_EQ(defaults.parse({}).exit, std::nullopt);
  EXPECT_EQ(defaults.files, 50000u) << "an argument left out keeps its value";

  CommandLine given;
  EXPECT_EQ(given.parse({"1000", "20", "--rounds", "9", "--quick"}).exit, std::nullopt);
  EXPECT_EQ(given.files, 1000u);
  EXPECT_EQ(given.folders, 20u);
  EXPECT_EQ(given.rounds, 9u);
  EXPECT_TRUE(given.quick);

  CommandLine help;
  auto asked = help.parse({"--help"});
  EXPECT_EQ(asked.exit, 0);
  // "1 to 9" is the text Bounds makes for the limits of --rounds.
  for (const char* shown : {"what the benchmark measures", "files", "folders", "--rounds", "--quick", "1 to 9"})
    EXPECT_NE(asked.out.find(shown), std::string::npos) << shown << " in\n" << asked.out;

  // In order: not a number, below the default least of 1, negative, a third positional where two
  // are declared, above the most of 9, an option without its value, and an unknown option.
  const std::vector<std::vector<std::string>> refused = {
      {"many"}, {"0"}, {"-5"}, {"1000", "20", "7"}, {"--rounds", "10"}, {"--rounds"}, {"--frobnicate"}};
  for (const auto& words : refused) {
    // A new object for each case, so no value carries over from the one before.
    CommandLine line;
    auto parsed = line.parse(words);
    EXPECT_EQ(parsed.exit, 2) << words.front();
    EXPECT_FALSE(parsed.err.empty()) << words.front() << ": says why";
    EXPECT_TRUE(parsed.out.empty()) << words.front();
  }
}

TEST(BenchArgs, AListTakesEveryNumberLeftAndRefusesZero) {
  auto parse = [](std::vector<std::string> words, std::vector<std::size_t>& sizes) {
    Args args("sizes");
    args.Numbers("N", sizes, "sizes");
    words.insert(words.begin(), "bench");
    std::vector<char*> argv;
    // The pointers lead into words, which must stay unchanged until Parse returns.
    for (auto& w : words) argv.push_back(w.data());
    ::testing::internal::CaptureStderr();
    auto exit = args.Parse(static_cast<int>(argv.size()), argv.data());
    (void)::testing::internal::GetCapturedStderr();
    return exit;
  };
  std::vector<std::size_t> sizes;
  EXPECT_EQ(parse({"10", "1000", "30"}, sizes), std::nullopt);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 1000, 30}));
  std::vector<std::size_t> none;
  EXPECT_EQ(parse({}, none), std::nullopt);
  EXPECT_TRUE(none.empty());
  std::vector<std::size_t> zero;
  // The bounds are checked for each number, so the 0 refuses the line although 10 fits.
  EXPECT_EQ(parse({"10", "0"}, zero), 2);
}

}  // namespace
}  // namespace zx::bench
