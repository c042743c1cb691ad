#include "navwatch/src/main/json_log.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fs/fs.hpp"
#include "platform/fs/testing.hpp"

namespace zx::navwatch::main {
namespace {

using logging::Level;

TEST(LogFilter, DirectivesPassTheirTargetAndWhatLiesBelowIt) {
  struct Case {
    std::string filter;
    Level level;
    std::string target;
    bool passes;
  } cases[] = {
      {"navwatch=info", Level::info, "navwatch", true},
      {"navwatch=info", Level::warn, "navwatch::websocket", true},
      {"navwatch=info", Level::debug, "navwatch::watcher::windows::listener", false},
      {"navwatch=info", Level::error, "navwatchx", false},
      {"navwatch=info", Level::error, "hyper", false},
      {"navwatch=debug", Level::debug, "navwatch::watcher::windows::listener", true},
      {"navwatch=info,navwatch::websocket=trace", Level::trace, "navwatch::websocket", true},
      {"navwatch=info,navwatch::websocket=trace", Level::debug, "navwatch", false},
      {"trace", Level::trace, "anything", true},
      {"debug,navwatch=off", Level::error, "navwatch::websocket", false},
      {"WARN", Level::warn, "x", true},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f.has_value()) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.passes) << c.filter << " " << c.target;
  }
  for (std::string bad : {"", "navwatch=loud", "navwatch==info", "nav watch=info", "=info", "navwatch=info,,x=y"}) {
    EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
  }
}

logging::Record started_record() {
  logging::Record r;
  r.time = std::chrono::system_clock::time_point(std::chrono::microseconds(1766190000123456));
  r.level = Level::info;
  r.target = "navwatch";
  r.message = "WebSocket subscription server started (localhost-only)";
  r.fields = {{"mode", std::string("prod")},
              {"address", std::string("127.0.0.1:8765")},
              {"url", std::string("ws://127.0.0.1:8765")},
              {"event", std::string("explorer_navigation")}};
  return r;
}

TEST(JsonRecord, KeysAndFieldsKeepTheirOrderAndTheTimeHasMicroseconds) {
  EXPECT_EQ(json_record(started_record()),
            R"x({"timestamp":"2025-12-20T00:20:00.123456Z","level":"INFO","fields":{"message":"WebSocket subscription )x"
            R"x(server started (localhost-only)","mode":"prod","address":"127.0.0.1:8765","url":"ws://127.0.0.1:8765",)x"
            R"x("event":"explorer_navigation"},"target":"navwatch"})x");
  logging::Record r;
  r.level = Level::warn;
  r.target = "navwatch::websocket";
  r.message = "Client lagged behind event stream";
  r.fields = {{"skipped", std::uint64_t{44}}, {"ok", true}, {"error", std::string("line one\nline \"two\"")}};
  auto parsed = nlohmann::ordered_json::parse(json_record(r));
  EXPECT_EQ(parsed["level"], "WARN");
  EXPECT_EQ(parsed["fields"]["skipped"], 44);
  EXPECT_EQ(parsed["fields"]["ok"], true);
  EXPECT_EQ(parsed["fields"]["error"], "line one\nline \"two\"");
  EXPECT_EQ(json_record(r).find('\n'), std::string::npos);
}

TEST(MirrorLine, ShowsTimeLevelMessageAndFieldsWithColourOnlyWhenAsked) {
  const std::string plain = mirror_line(started_record(), false);
  EXPECT_EQ(plain.substr(12),
            "  INFO WebSocket subscription server started (localhost-only) mode=prod address=127.0.0.1:8765 "
            "url=ws://127.0.0.1:8765 event=explorer_navigation");
  EXPECT_EQ(plain[2], ':');
  EXPECT_EQ(plain[8], '.');
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(mirror_line(started_record(), true).find("\x1b[32m"), std::string::npos);
}

TEST(InitLogging, AppendsRecordsThatPassTheFilterAndRefusesASecondPipeline) {
  platform::fs::testing::TempFolder tmp;
  const std::string dir = tmp.path() + "/Zembrix/drive/logs";
  ::setenv("NAVWATCH_LOG", "not a filter", 1);  // ignored without a word
  auto path = init_logging(dir, false);
  ::unsetenv("NAVWATCH_LOG");
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, dir + "/navwatch.log");
  logging::Target("navwatch").info("first", {{"n", 1}});
  logging::Target("navwatch::watcher::windows::listener").debug("Stopping Navwatch");
  logging::Target("other").error("not ours");
  auto again = init_logging(dir, false);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().starts_with("failed to initialize tracing: ")) << again.error().message();
  logging::set_sink(nullptr);

  auto second = init_logging(dir, false);  // a second run appends after the first's records
  ASSERT_TRUE(second.has_value());
  logging::Target("navwatch::websocket").warn("second");
  logging::set_sink(nullptr);
  auto text = platform::fs::ReadFile(*path);
  ASSERT_TRUE(text.has_value());
  std::vector<std::string> messages;
  std::size_t start = 0;
  while (start < text->size()) {
    auto end = text->find('\n', start);
    auto line = nlohmann::ordered_json::parse(text->substr(start, end - start));
    std::vector<std::string> keys;
    for (auto& [k, v] : line.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
    messages.push_back(line["fields"]["message"]);
    start = end + 1;
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"first", "second"}));
}

TEST(InitLogging, NamesTheStepThatFailed) {
  platform::fs::testing::TempFolder tmp;
  ASSERT_TRUE(platform::fs::WriteFile(tmp.path() + "/file", "x"));
  auto blocked = init_logging(tmp.path() + "/file/logs", false);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "failed to create logs directory");
  ASSERT_NE(blocked.error().cause(), nullptr);
  ASSERT_TRUE(platform::fs::Mkdir(tmp.path() + "/logs"));
  ASSERT_TRUE(platform::fs::Mkdir(tmp.path() + "/logs/navwatch.log"));
  auto folder = init_logging(tmp.path() + "/logs", false);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message(), "failed to open log file");
}

}  // namespace
}  // namespace zx::navwatch::main
