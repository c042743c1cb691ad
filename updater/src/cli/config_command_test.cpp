#include "updater/src/cli/config_command.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "common/error_report.hpp"
#include "updater/src/context/store_file.hpp"
#include "updater/src/context/store_test_fixture.hpp"

namespace zx::updater::cli {
namespace {

TEST(ParseUnsigned, ReadsAsTheServiceAlwaysHas) {
  struct Case {
    std::string_view text;
    std::uint32_t max;
    std::variant<std::uint32_t, std::string_view> outcome;
  };
  const Case cases[] = {
      {"600", 65535, 600u},
      {"+900", 65535, 900u},
      {"0", 65535, 0u},
      {"65535", 65535, 65535u},
      {"000255", 255, 255u},
      {"", 65535, "cannot parse integer from empty string"},
      {"+", 65535, "invalid digit found in string"},
      {"-", 65535, "invalid digit found in string"},
      {"-900", 65535, "invalid digit found in string"},
      {"6 0", 65535, "invalid digit found in string"},
      {"65536", 65535, "number too large to fit in target type"},
      {"70000", 65535, "number too large to fit in target type"},
      {"256", 255, "number too large to fit in target type"},
      {"99999999999999999999999", 255, "number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    auto value = parse_unsigned(c.text, c.max);
    if (std::holds_alternative<std::uint32_t>(c.outcome)) {
      EXPECT_EQ(value, std::get<std::uint32_t>(c.outcome)) << c.text;
    } else {
      ASSERT_FALSE(value) << c.text;
      EXPECT_EQ(value.error().message(), std::get<std::string_view>(c.outcome)) << c.text;
    }
  }
}

class ConfigCommand : public ::testing::Test, protected context::testing::StoreFixture {
 protected:
  Result<std::string> run(const ConfigOptions& options) {
    std::ostringstream out;
    auto status = handle_config(ctx, options, out);
    if (!status) return fail(status.error());
    return out.str();
  }
};

TEST_F(ConfigCommand, ChangesOnlyWhatItsOptionsName) {
  ConfigOptions frequency;
  frequency.frequency = "600";
  EXPECT_EQ(run(frequency),
            "Config { channel: \"stable\", registry: \"https://updates.zembrix.com\", update: Some(UpdatePreferences { "
            "frequency: 600, max_attempts: 3 }) }\n");

  ConfigOptions enable;
  enable.autoupdate = true;
  enable.channel = "beta";
  enable.registry = "https://registry.example";
  EXPECT_EQ(run(enable),
            "Config { channel: \"beta\", registry: \"https://registry.example\", update: Some(UpdatePreferences { "
            "frequency: 600, max_attempts: 3 }) }\n");
  EXPECT_EQ(read(ctx.preferences_path),
            R"({"channel":"beta","registry":"https://registry.example","update":{"frequency":600,"max_attempts":3}})");

  ConfigOptions attempts_then_off;
  attempts_then_off.attempts = "5";
  attempts_then_off.disable_autoupdate = true;
  EXPECT_EQ(run(attempts_then_off),
            "Config { channel: \"beta\", registry: \"https://registry.example\", update: None }\n");
}

TEST_F(ConfigCommand, TurningAutomaticUpdatesOnChecksEveryFourHoursWithThreeAttempts) {
  ConfigOptions enable;
  enable.autoupdate = true;
  EXPECT_EQ(run(enable),
            "Config { channel: \"stable\", registry: \"https://updates.zembrix.com\", update: Some(UpdatePreferences { "
            "frequency: 14400, max_attempts: 3 }) }\n");
  EXPECT_EQ(read(ctx.preferences_path),
            R"({"channel":"stable","registry":"https://updates.zembrix.com","update":{"frequency":14400,"max_attempts":3}})");
}

TEST_F(ConfigCommand, ABadNumberChangesNothing) {
  ConfigOptions first;
  first.attempts = "7";
  ASSERT_TRUE(run(first));
  const std::string stored = read(ctx.preferences_path);
  for (std::string_view bad : {"70000", "", "-900"}) {
    ConfigOptions options;
    options.frequency = std::string(bad);
    EXPECT_FALSE(run(options)) << bad;
  }
  EXPECT_EQ(read(ctx.preferences_path), stored);
}

TEST_F(ConfigCommand, PrintsEvenWhenStoringFails) {
  context::testing::set_before_rename_hook([](const std::filesystem::path&) -> Status { return fail("disk full"); });
  std::ostringstream out;
  auto status = handle_config(ctx, ConfigOptions{}, out);
  context::testing::set_before_rename_hook(nullptr);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "disk full");
  EXPECT_TRUE(out.str().starts_with("Config { channel: \"stable\""));
  EXPECT_FALSE(std::filesystem::exists(ctx.preferences_path));
}

TEST_F(ConfigCommand, HistoryShowsTheJournalOrWhyItCannot) {
  std::ostringstream empty;
  EXPECT_TRUE(handle_history(ctx, empty));
  EXPECT_EQ(empty.str(), "Ok([])\n");
  write(ctx.journal_path, "x");
  std::ostringstream broken;
  EXPECT_TRUE(handle_history(ctx, broken));
  EXPECT_EQ(broken.str(), "Err(failed deserialize history from store\n\nCaused by:\n    expected value at line 1 column 1)\n");
}

}  // namespace
}  // namespace zx::updater::cli
