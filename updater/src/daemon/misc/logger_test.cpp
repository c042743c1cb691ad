#include "updater/src/daemon/misc/logger.hpp"

#include <stdlib.h>

#include <cctype>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "common/test_dir.hpp"

namespace zx::updater::daemon::misc {
namespace {

using context::LogLevel;

TEST(LogFilter, PassesTargetsByPrefixAndLevel) {
  struct Case {
    std::string_view filter;
    LogLevel level;
    std::string_view target;
    bool passes;
  };
  const Case cases[] = {
      {"updater=debug", LogLevel::Debug, "updater::daemon::misc", true},
      {"updater=debug", LogLevel::Error, "updater", true},
      {"updater=debug", LogLevel::Debug, "proxy_manager::windows", false},
      {"updater=debug", LogLevel::Trace, "updater::context", false},
      {"updater=debug", LogLevel::Warn, "certificate_bundler", false},
      {"warn,updater::registry=trace", LogLevel::Trace, "updater::registry", true},
      {"warn,updater::registry=trace", LogLevel::Info, "updater::context", false},
      {"warn,updater::registry=trace", LogLevel::Warn, "proxy_manager", true},
  };
  for (const Case& c : cases) {
    auto filter = LogFilter::parse(c.filter);
    ASSERT_TRUE(filter) << c.filter;
    EXPECT_EQ(filter->allows(c.level, c.target), c.passes) << c.filter << " " << c.target;
  }
  EXPECT_FALSE(LogFilter::parse("updater=loud"));
  EXPECT_FALSE(LogFilter::parse("=debug"));
  EXPECT_FALSE(LogFilter::parse(""));
}

TEST(LogFilter, AnUnusableEnvironmentValueFallsBackToTheBuiltInFilter) {
  ::setenv("UPDATER_LOG", "updater=loud", 1);
  EXPECT_FALSE(log_filter_from_environment().allows(LogLevel::Trace, "updater"));
  EXPECT_TRUE(log_filter_from_environment().allows(LogLevel::Debug, "updater::context"));
  ::setenv("UPDATER_LOG", "updater=trace", 1);
  EXPECT_TRUE(log_filter_from_environment().allows(LogLevel::Trace, "updater"));
  ::unsetenv("UPDATER_LOG");
}

// Every digit as 9, so that a line's shape can be compared whatever the time.
std::string shape(std::string text) {
  for (char& c : text) c = std::isdigit(static_cast<unsigned char>(c)) ? '9' : c;
  return text;
}

TEST(InitLogger, WritesFilteredRecordsInTheServiceLineFormat) {
  zx::testing::TestDir dir;
  auto ctx = context::UpdaterContext::with_data_dir(dir.path());
  ASSERT_TRUE(init_logger(ctx, "updater"));
  context::log(LogLevel::Debug, "proxy_manager::windows", "dropped");
  context::log(LogLevel::Info, "updater::daemon::misc", "kept two\nlines");
  context::set_log_sink(nullptr);

  std::ifstream in(ctx.logs_dir / "updater_rCURRENT.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string line = shape(text);
  if (line.size() > 28 && line[28] == '-') line[28] = '+';
  EXPECT_EQ(line, "[9999-99-99 99:99:99.999999 +99:99] INFO [updater/src/daemon/misc/logger_test.cpp:99] kept two\nlines\n");
}

}  // namespace
}  // namespace zx::updater::daemon::misc
