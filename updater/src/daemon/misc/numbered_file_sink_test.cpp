#include "updater/src/daemon/misc/numbered_file_sink.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "common/test_dir.hpp"
#include "updater/src/daemon/misc/line_format.hpp"

namespace zx::updater::daemon::misc {
namespace {

namespace stdfs = std::filesystem;

std::string read(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write(const stdfs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

class LogFiles : public ::testing::Test {
 protected:
  std::shared_ptr<NumberedFileSink> start() {
    auto sink = std::make_shared<NumberedFileSink>(NumberedFileOptions{.dir = logs});
    sink->set_formatter(std::make_unique<LineFormat>());
    EXPECT_TRUE(sink->start());
    return sink;
  }
  // The message that makes a line of exactly `length` bytes.
  static std::string message_for_line_of(std::size_t length) {
    LineFormat format;
    spdlog::details::log_msg msg(spdlog::source_loc{"f.cpp", 1, "f"}, "updater", spdlog::level::info, "");
    spdlog::memory_buf_t line;
    format.format(msg, line);
    return std::string(length - line.size(), 'x');
  }
  static void log(spdlog::logger& logger, const std::string& text) {
    logger.log(spdlog::source_loc{"f.cpp", 1, "f"}, spdlog::level::info, text);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& e : stdfs::directory_iterator(logs)) found.push_back(e.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
  }

  zx::testing::TestDir dir;
  stdfs::path logs = stdfs::path(dir.path()) / "logs";
};

TEST_F(LogFiles, FirstStartMakesOnlyTheCurrentFile) {
  start();
  EXPECT_EQ(names(), std::vector<std::string>{"updater_rCURRENT.log"});
  EXPECT_EQ(read(logs / "updater_rCURRENT.log"), "");
}

TEST_F(LogFiles, RestartMovesTheCurrentFileToTheNextNumber) {
  stdfs::create_directories(logs);
  write(logs / "updater_r00004.log", "four");
  write(logs / "updater_r00002.log", "two");
  write(logs / "updater_rCURRENT.log", "last run");
  start();
  EXPECT_EQ(read(logs / "updater_r00005.log"), "last run");
  EXPECT_EQ(read(logs / "updater_rCURRENT.log"), "");
  EXPECT_EQ(read(logs / "updater_r00004.log"), "four");
}

TEST_F(LogFiles, RotatesOnlyOnceMoreThanTheLimitWasWritten) {
  auto sink = start();
  spdlog::logger logger("updater", sink);
  const std::string exact = message_for_line_of(1'000'000);
  log(logger, exact);
  log(logger, "second");
  EXPECT_FALSE(stdfs::exists(logs / "updater_r00000.log")) << "at exactly the limit the file takes one more record";
  log(logger, "third");
  const std::string rotated = read(logs / "updater_r00000.log");
  const std::size_t line_without_text = 100 - message_for_line_of(100).size();
  EXPECT_EQ(rotated.size(), 1'000'000 + line_without_text + std::string_view("second").size());
  EXPECT_TRUE(rotated.ends_with("] second\n"));
  const std::string current = read(logs / "updater_rCURRENT.log");
  EXPECT_TRUE(current.ends_with("] third\n"));
  EXPECT_EQ(std::count(current.begin(), current.end(), '\n'), 1);
}

TEST_F(LogFiles, KeepsTheTwentyNewestRotatedFiles) {
  stdfs::create_directories(logs);
  for (int i = 0; i < 24; ++i) write(logs / fmt::format("updater_r{:05}.log", i), "old");
  write(logs / "updater_rCURRENT.log", "last run");
  write(logs / "other.log", "not ours");
  start();
  auto found = names();
  ASSERT_EQ(found.size(), 22u);
  EXPECT_EQ(found.front(), "other.log");
  EXPECT_EQ(found[1], "updater_r00005.log");
  EXPECT_EQ(found[20], "updater_r00024.log");
  EXPECT_EQ(read(logs / "updater_r00024.log"), "last run");
}

TEST_F(LogFiles, AFileWhereTheFolderShouldBeStopsStartUp) {
  write(logs, "a file");
  NumberedFileSink sink(NumberedFileOptions{.dir = logs});
  EXPECT_FALSE(sink.start());
}

}  // namespace
}  // namespace zx::updater::daemon::misc
