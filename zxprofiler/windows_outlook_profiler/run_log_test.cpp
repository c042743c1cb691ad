#include "zxprofiler/windows_outlook_profiler/run_log.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/child_process.hpp"
#include "common/test_dir.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {
namespace {

using namespace std::chrono_literals;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The writer runs from a folder of its own, so that its log lies there.
class RunLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(ZX_LOG_WRITER, writer_);
  }
  std::string Run(const std::vector<std::string>& messages) {
    std::vector<std::string> argv{writer_};
    argv.insert(argv.end(), messages.begin(), messages.end());
    auto child = ChildProcess::Start(argv, {.mergeStderr = true});
    EXPECT_TRUE(child);
    if (!child) return "";
    std::string out;
    while (auto line = (*child)->NextLine(10s)) out += *line + "\n";
    EXPECT_EQ((*child)->Wait(), 0);
    return out;
  }

  testing::TestDir dir_{"runlog"};
  std::string writer_ = dir_ / "zxprofiler_log_writer";
  std::string log_ = dir_ / "zxprofiler.log";
};

TEST_F(RunLogTest, TwoRunsAppendTwoReports) {
  std::ofstream(log_) << "kept from before\n";
  EXPECT_EQ(Run({"Zembrix Profiler 1.0.0.1 x64", "first run", ""}), "Zembrix Profiler 1.0.0.1 x64\nfirst run\n\n");
  Run({"Zembrix Profiler 1.0.0.1 x64", "second run", ""});
  EXPECT_EQ(Slurp(log_),
            "kept from before\n"
            "Zembrix Profiler 1.0.0.1 x64\nfirst run\n\n"
            "Zembrix Profiler 1.0.0.1 x64\nsecond run\n\n");
}

TEST_F(RunLogTest, AReadOnlyLogStillEchoesEveryMessage) {
  std::ofstream(log_) << "old\n";
  ::chmod(log_.c_str(), 0444);
  std::string out = Run({"one", "two"});
  EXPECT_THAT(out, ::testing::StartsWith("Failed to open log file: " + log_ + "\nLast Error: 5\n"));
  EXPECT_THAT(out, ::testing::EndsWith("one\nNot writing to log!\ntwo\nNot writing to log!\n"));
  EXPECT_EQ(Slurp(log_), "old\n");
}

TEST_F(RunLogTest, AMessageEndsAtItsFirstNul) {
  {
    RunLog log(log_);
    ::testing::internal::CaptureStderr();
    log.write(std::string_view("ab\0cd", 5));
    log.write("next");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ab\nnext\n");
  }
  EXPECT_EQ(Slurp(log_), "ab\nnext\n");
}

TEST(RunDateText, IsTheTwelveHourLocalTimeWithATrailingBlank) {
  EXPECT_TRUE(std::regex_match(RunDateText(), std::regex("[A-Z][a-z]{2} \\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d [AP]M ")))
      << RunDateText();
}

}  // namespace
}  // namespace zx::zxprofiler::windows_outlook_profiler
