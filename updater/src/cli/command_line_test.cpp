#include "updater/src/cli/command_line.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "common/test_dir.hpp"

namespace zx::updater::cli {
namespace {

std::variant<CommandLine, ParserExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "updater");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return build_cli(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, GlobalOptionsStandBeforeTheSubcommand) {
  auto parsed = parse({"--debug", "-d", "D", "run", "-d"});
  ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed));
  const auto& line = std::get<CommandLine>(parsed);
  EXPECT_TRUE(line.debug);
  EXPECT_EQ(line.data_directory, "D");
  ASSERT_TRUE(std::holds_alternative<RunOptions>(line.command));
  EXPECT_TRUE(std::get<RunOptions>(line.command).daemonize) << "-d after run is daemonize";

  auto foreground = parse({"-d", "D", "run"});
  ASSERT_TRUE(std::holds_alternative<CommandLine>(foreground));
  EXPECT_FALSE(std::get<RunOptions>(std::get<CommandLine>(foreground).command).daemonize);
}

TEST(CommandLine, ConfigOptionsKeepTheirTexts) {
  auto parsed = parse({"config", "--attempts", "5", "--disable-autoupdate"});
  ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed)) << "attempts and disable do not conflict";
  const auto& config = std::get<ConfigOptions>(std::get<CommandLine>(parsed).command);
  EXPECT_EQ(config.attempts, "5");
  EXPECT_TRUE(config.disable_autoupdate);

  for (std::string value : {"-900", ""}) {
    auto given = parse({"config", "--frequency", value});
    ASSERT_TRUE(std::holds_alternative<CommandLine>(given)) << value;
    EXPECT_EQ(std::get<ConfigOptions>(std::get<CommandLine>(given).command).frequency, value)
        << "the number check is the command's";
  }
}

TEST(CommandLine, UsageErrorsRunNothing) {
  zx::testing::TestDir dir;
  const std::string folder = dir.path();
  const std::string file = dir.path() + "/archive.zip";
  std::ofstream(file) << "zip";
  const std::vector<std::vector<std::string>> rejected = {
      {},
      {"--debug"},
      {"config", "--disable-autoupdate", "--channel", "beta"},
      {"config", "--disable-autoupdate", "--enable-autoupdate"},
      {"config", "-d", "D"},
      {"packages", "subscribe", "p"},
      {"packages", "check"},
      {"packages", "upgrade", "p", "-y"},
      {"packages", "upgrade", "p", "-a", folder, "-e", "run.ps1"},
      {"packages", "upgrade", "p", "-a", file},
      {"packages", "upgrade", "p", "-a", file, "-e", "run.ps1", "-v", "1.0.0"},
      {"packages", "upgrade", "p", "-e", "run.ps1"},
      {"history", "extra"},
  };
  for (const auto& args : rejected) {
    auto parsed = parse(args);
    ASSERT_TRUE(std::holds_alternative<ParserExit>(parsed)) << ::testing::PrintToString(args);
    EXPECT_NE(std::get<ParserExit>(parsed).status, 0) << ::testing::PrintToString(args);
  }
  auto local = parse({"packages", "upgrade", "p", "-a", file, "-e", "run.ps1", "-y"});
  ASSERT_TRUE(std::holds_alternative<CommandLine>(local));
  const auto& upgrade = std::get<UpgradeOptions>(*std::get<PackagesOptions>(std::get<CommandLine>(local).command).command);
  EXPECT_EQ(upgrade.archive, file);
  EXPECT_TRUE(upgrade.yes);

  auto subscribe = parse({"packages", "subscribe", "p", "-v", "1.2.3"});
  ASSERT_TRUE(std::holds_alternative<CommandLine>(subscribe));
  EXPECT_EQ(std::get<SubscribeOptions>(*std::get<PackagesOptions>(std::get<CommandLine>(subscribe).command).command).version,
            "1.2.3") << "-v under subscribe is the package's version";

  auto list = parse({"packages"});
  ASSERT_TRUE(std::holds_alternative<CommandLine>(list));
  EXPECT_FALSE(std::get<PackagesOptions>(std::get<CommandLine>(list).command).command) << "alone it lists";
}

TEST(CommandLine, HelpAndVersionEndWithSuccess) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"--help"}, {"config", "--help"}, {"help"}}) {
    auto parsed = parse(args);
    ASSERT_TRUE(std::holds_alternative<ParserExit>(parsed)) << ::testing::PrintToString(args);
    EXPECT_EQ(std::get<ParserExit>(parsed).status, 0) << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace zx::updater::cli
