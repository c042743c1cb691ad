#include "provider/prefixed/text_formatter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <spdlog/sinks/stdout_sinks.h>

#include "common/log/caller.hpp"

namespace zx::skyfold::prefixed {
namespace {

using zx::log::Level;
using zx::log::Record;
using zx::log::Value;

constexpr std::string_view ESC = "\x1b";

// 2024-03-05 14:07:09 UTC.
constexpr std::chrono::seconds kTime{1709647629};

struct UTCZone {
  UTCZone() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

#line 12 "f.cpp"
std::source_location Fn() { return std::source_location::current(); }
#line 37 "text_formatter_test.cpp"

// The settings the provider's logging gives the formatter.
void ProviderSettings(TextFormatter& f) {
  f.ForceFormatting = true;
  f.FullTimestamp = true;
  f.TimestampFormat = "%Y-%m-%d %H:%M:%S";
  f.CallerPrettyfier = [](const std::source_location& loc) {
    std::string fn = zx::log::FunctionName(loc);
    return std::pair{fn.substr(fn.rfind('.') + 1), zx::log::FileAndLine(loc)};
  };
}

struct Fixture {
  UTCZone zone;
  zx::log::Logger logger;
  Fixture() { logger.SetOutput(nullptr); }
  Record Make(Level level, std::string message, zx::log::Fields fields = {}) {
    Record r;
    r.level = level;
    r.time = std::chrono::system_clock::time_point(kTime);
    r.message = std::move(message);
    r.fields = std::move(fields);
    r.location = Fn();
    r.logger = &logger;
    return r;
  }
};

TEST(PrefixedFormat, ProviderLayoutLine) {
  Fixture fx;
  TextFormatter f;
  ProviderSettings(f);
  f.DisableColors = true;
  Record r = fx.Make(Level::Info, "[Notification] path is ignored, skipping", {{"a", Value(std::string("b"))}});
  EXPECT_EQ(f.Format(r).value(),
            "[2024-03-05 14:07:09]  INFO (f.cpp:12: Fn) Notification: path is ignored, skipping a=b");
}

TEST(PrefixedFormat, TagsLevelsAndPadding) {
  Fixture fx;
  struct Case {
    std::string name;
    Level level;
    std::string message;
    zx::log::Fields fields;
    std::string want;  // after the time and caller
  };
  const Case cases[] = {
      {"tag", Level::Info, "[Notification]   path is ignored  ", {}, " INFO Notification: path is ignored"},
      {"empty brackets", Level::Info, "[] keep all", {}, " INFO [] keep all"},
      {"no closing bracket", Level::Info, "[open text", {}, " INFO [open text"},
      {"tag later in the text", Level::Info, "see [x] there", {}, " INFO see [x] there"},
      {"prefix field wins and is not repeated", Level::Error, "[Tag] msg", {{"prefix", Value(std::string("P"))}},
       "ERROR P: [Tag] msg"},
      {"warning is WARN", Level::Warning, "w", {}, " WARN w"},
      {"trace", Level::Trace, "t", {}, "TRACE t"},
      {"panic", Level::Panic, "p", {}, "PANIC p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextFormatter f;
    ProviderSettings(f);
    f.DisableColors = true;
    f.CallerFormatter = [](std::string_view, std::string_view) { return std::string(); };
    Record r = fx.Make(c.level, c.message, c.fields);
    EXPECT_EQ(f.Format(r).value(), "[2024-03-05 14:07:09] " + c.want);
  }

  TextFormatter padded;
  ProviderSettings(padded);
  padded.DisableColors = true;
  padded.DisableTimestamp = true;
  padded.DisableUppercase = true;
  padded.SpacePadding = 8;
  Record r = fx.Make(Level::Warning, "[T] äb", {{"k", Value(std::int64_t{3})}});
  EXPECT_EQ(padded.Format(r).value(), " warn (f.cpp:12: Fn) T: äb       k=3");

  TextFormatter seconds;
  seconds.ForceFormatting = true;
  seconds.DisableColors = true;
  Record s = fx.Make(Level::Info, "m");
  fx.logger.SetReportCaller(false);
  EXPECT_THAT(seconds.Format(s).value(), ::testing::MatchesRegex(R"(\[[0-9]{4,}\]  INFO m)"));
}

TEST(PrefixedFormat, ColoursFollowTheSchemeAndSkipEmptyParts) {
  Fixture fx;
  TextFormatter f;
  ProviderSettings(f);
  f.ForceColors = true;
  f.CallerFormatter = [](std::string_view, std::string_view) { return std::string(); };
  Record plain = fx.Make(Level::Info, "no tag", {{"k", Value(true)}});
  std::string line = f.Format(plain).value();
  std::string green = std::string(ESC) + "[0;32m", reset = std::string(ESC) + "[0m";
  EXPECT_EQ(line, std::string(ESC) + "[0;90m[2024-03-05 14:07:09]" + reset + " " + green + " INFO" + reset +
                      " no tag " + green + "k" + reset + "=true");

  Record trace = fx.Make(Level::Trace, "[Tag] m");
  line = f.Format(trace).value();
  EXPECT_NE(line.find(std::string(ESC) + "[0;34mTRACE"), std::string::npos) << line;
  EXPECT_NE(line.find(std::string(ESC) + "[0;36m Tag:" + reset), std::string::npos) << line;

  TextFormatter custom;
  ProviderSettings(custom);
  custom.ForceColors = true;
  custom.SetColorScheme({.InfoLevelStyle = "magenta+h", .PrefixStyle = "white"});
  Record tagged = fx.Make(Level::Info, "[Tag] m");
  line = custom.Format(tagged).value();
  EXPECT_NE(line.find(std::string(ESC) + "[0;95m INFO"), std::string::npos) << line;
  EXPECT_NE(line.find(std::string(ESC) + "[0;37m Tag:"), std::string::npos) << line;
  EXPECT_NE(line.find(std::string(ESC) + "[0;90m["), std::string::npos) << line;  // the default timestamp style

  TextFormatter off;
  ProviderSettings(off);
  off.ForceColors = true;
  off.DisableColors = true;
  EXPECT_EQ(off.Format(tagged).value().find(ESC), std::string::npos);
}

TEST(PrefixedFormat, PlainLayoutOffAConsole) {
  Fixture fx;
  fx.logger.SetReportCaller(false);
  TextFormatter f;  // nothing forced, output discarded: plain, no colours
  f.TimestampFormat = "%H:%M:%S";
  Record r = fx.Make(Level::Warning, "[Tag] done here",
                     {{"blank", Value(std::string("a b"))},
                      {"colon", Value(std::string("a:b"))},
                      {"dotted", Value(std::string("v1.2-rc"))},
                      {"empty", Value(std::string())},
                      {"err", Value(zx::Error("disk full"))},
                      {"n", Value(std::int64_t{-4})},
                      {"prefix", Value(std::string("P"))}});
  EXPECT_EQ(f.Format(r).value(),
            "time=\"14:07:09\" level=warning msg=\"[Tag] done here\" blank=\"a b\" colon=\"a:b\" dotted=v1.2-rc "
            "empty= err=\"disk full\" n=-4 prefix=P");

  TextFormatter q;
  q.DisableTimestamp = true;
  q.QuoteEmptyFields = true;
  q.QuoteCharacter = "'";
  Record e = fx.Make(Level::Info, "", {{"empty", Value(std::string())}, {"x", Value(std::string("a b"))}});
  EXPECT_EQ(q.Format(e).value(), "level=info empty='' x='a b'");

  fx.logger.SetReportCaller(true);
  TextFormatter c;
  c.DisableTimestamp = true;
  Record withCaller = fx.Make(Level::Debug, "hi");
  EXPECT_EQ(c.Format(withCaller).value(), "level=debug msg=hi func=skyfold.prefixed.Fn file=\"f.cpp:12\"");
}

TEST(PrefixedFormat, FieldsSecretsErrorsAndClashes) {
  Fixture fx;
  TextFormatter f;
  ProviderSettings(f);
  f.DisableColors = true;
  f.DisableTimestamp = true;
  f.CallerFormatter = [](std::string_view, std::string_view) { return std::string(); };
  zx::Error err = zx::Error("no space").wrap("write block");
  Record r = fx.Make(Level::Error, "m",
                     {{"token", Value(std::string("s3cr3t"))},
                      {"proxy", Value(std::string("http://joe:pw@proxy:8080/"))},
                      {"error", Value(err)},
                      {"msg", Value(std::string("clash"))}});
  std::string line = f.Format(r).value();
  EXPECT_EQ(line.find("s3cr3t"), std::string::npos);
  EXPECT_NE(line.find(" token=[redacted]"), std::string::npos) << line;
  EXPECT_NE(line.find(" proxy=http://proxy:8080/"), std::string::npos) << line;
  // The error with its chain, innermost first, and its stack between.
  auto inner = line.find(" error=no space\n");
  auto outer = line.find("\nwrite block: no space");
  ASSERT_NE(inner, std::string::npos) << line;
  ASSERT_NE(outer, std::string::npos) << line;
  EXPECT_GT(outer, inner + 16);  // a stack stands between
  EXPECT_EQ(line.find("fields.msg"), std::string::npos);
  ASSERT_TRUE(r.fields.contains("fields.msg"));
  EXPECT_NE(f.Format(r).value().find(" fields.msg=clash"), std::string::npos);

  TextFormatter plain;
  plain.DisableTimestamp = true;
  Record p = fx.Make(Level::Info, "m", {{"accessToken", Value(std::string("s3cr3t"))}});
  fx.logger.SetReportCaller(false);
  EXPECT_EQ(plain.Format(p).value(), "level=info msg=m accessToken=\"[redacted]\"");
}

TEST(PrefixedFormat, TerminalIsFoundOnceThroughTheConsoleQuery) {
  UTCZone zone;
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(slave, STDOUT_FILENO), 0);

  zx::log::Logger logger;
  logger.SetOutput(nullptr);
  EXPECT_FALSE(IsTerminal(&logger));
  logger.SetOutput(std::make_shared<spdlog::sinks::stdout_sink_mt>(), zx::log::StdStream::out);
  bool terminal = IsTerminal(&logger);

  TextFormatter f;  // on a terminal: formatted and coloured without forcing
  Record r;
  r.time = std::chrono::system_clock::time_point(kTime);
  r.message = "[Tag] m";
  r.logger = &logger;
  std::string first = f.Format(r).value();
  logger.SetOutput(nullptr);
  std::string second = f.Format(r).value();  // fixed at the first record

  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(slave);
  ::close(master);
  EXPECT_TRUE(terminal);
  EXPECT_TRUE(first.starts_with(std::string(ESC) + "[0;90m[")) << first;
  EXPECT_NE(first.find(std::string(ESC) + "[0;36m Tag:"), std::string::npos) << first;
  EXPECT_EQ(second, first);
  EXPECT_FALSE(IsTerminal(&logger));
}

}  // namespace
}  // namespace zx::skyfold::prefixed
