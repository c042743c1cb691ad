/*
 * Checks the name of the command log and the records that reach it. The name test calls a pure
 * function with fixed times, while the record test points the process's standard logger at a test
 * directory through initLog, logs one line and parses it back from the file.
 */
#include "drive/cli/cmd/session.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "common/test_dir.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::cmd {
namespace {

// Built in local time because commandLogFileName formats the local date, so the expected names do
// not depend on the machine's time zone. For 2026-03 the fields are 126 and 2, and -1 leaves
// daylight saving to mktime.
std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(CommandSession, TheCommandLogIsNamedForModeOperationAndLocalStartDay) {
  EXPECT_EQ(commandLogFileName("prod", "upload", localTime(2026, 3, 7, 23, 59)), "zxdrivecli_prod_upload_2026-03-07.json");
  EXPECT_EQ(commandLogFileName("dev", "share", localTime(2026, 12, 31, 0, 1)), "zxdrivecli_dev_share_2026-12-31.json");
}

TEST(CommandSession, DevModeKeepsDebugRecordsAsJSONWithTheirCaller) {
  testing::TestDir dir{"cmd-session"};
  initLog("dev", dir.path(), "upload");
  logging::UserField("u@x.test").Debug("first debug record");
  const auto file = dir / commandLogFileName("dev", "upload", std::chrono::system_clock::now());
  std::ifstream in(file);
  ASSERT_TRUE(in) << file;
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  auto record = nlohmann::json::parse(line);
  EXPECT_EQ(record["msg"], "first debug record");
  EXPECT_EQ(record["level"], "debug");
  EXPECT_EQ(record["userID"], "u@x.test");
  EXPECT_TRUE(record["file"].get<std::string>().starts_with("session_test.cpp:"));
  EXPECT_NE(record["func"].get<std::string>().find("TestBody"), std::string::npos);
}

}  // namespace
}  // namespace zx::cmd
