#include "navwatch/src/main/panic_hook.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "platform/fs/fs.hpp"
#include "platform/fs/testing.hpp"

namespace zx::navwatch::main {
namespace {

TEST(PanicRecord, HasItsLinesInOrderAndEndsWithFortyDashes) {
  PanicInfo info{"index out of bounds", std::nullopt};
  PanicContext context{std::chrono::system_clock::time_point(std::chrono::seconds(1)), "navwatch", 7, "  0# here\n"};
  EXPECT_EQ(panic_record(info, context),
            "timestamp: SystemTime { intervals: 116444736010000000 }\n"
            "thread: navwatch\n"
            "thread_id: ThreadId(7)\n"
            "message: index out of bounds\n"
            "location: <unknown>\n"
            "backtrace:\n"
            "  0# here\n"
            "\n" +
                std::string(40, '-') + "\n");
  EXPECT_NE(panic_record(PanicInfo{}, context).find("message: non-string panic payload\n"), std::string::npos);
}

TEST(PanicHook, EachPanicLeavesOneBlockAndThePreviousHandlerStillRuns) {
  platform::fs::testing::TempFolder tmp;
  int previous_ran = 0;
  auto original = replace_panic_handler([&](const PanicInfo&) { ++previous_ran; });
  auto path = install_panic_hook(tmp.path() + "/a/b/logs");
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, tmp.path() + "/a/b/logs/navwatch.stderr.log");
  const int line = __LINE__ + 1;
  EXPECT_EQ(run_task([] { panic("failed invariant"); }), "failed invariant");
  EXPECT_EQ(run_task([] { throw 7; }), "non-string panic payload");
  replace_panic_handler(original);
  EXPECT_EQ(previous_ran, 2);

  auto text = platform::fs::ReadFile(*path);
  ASSERT_TRUE(text.has_value());
  const std::string dashes = std::string(40, '-') + "\n";
  ASSERT_TRUE(text->starts_with("timestamp: SystemTime { intervals: ")) << *text;
  ASSERT_TRUE(text->ends_with(dashes));
  const auto first_end = text->find(dashes) + dashes.size();
  const std::string first = text->substr(0, first_end), second = text->substr(first_end);
  EXPECT_NE(first.find("\nthread: main\nthread_id: ThreadId("), std::string::npos) << first;
  EXPECT_NE(first.find("\nmessage: failed invariant\n"), std::string::npos);
  EXPECT_NE(first.find(fmt::format("panic_hook_test.cpp:{}:", line)), std::string::npos) << first;
  EXPECT_NE(first.find("\nbacktrace:\n"), std::string::npos);
  EXPECT_TRUE(second.starts_with("timestamp: ")) << second;
  EXPECT_NE(second.find("\nmessage: non-string panic payload\n"), std::string::npos);
}

TEST(PanicHook, AFolderThatCannotBeMadeOrAFileThatCannotBeOpenedIsNamed) {
  platform::fs::testing::TempFolder tmp;
  ASSERT_TRUE(platform::fs::WriteFile(tmp.path() + "/file", "x"));
  auto blocked = install_panic_hook(tmp.path() + "/file/logs");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "failed to create logs directory");
  ASSERT_TRUE(platform::fs::Mkdir(tmp.path() + "/logs"));
  ASSERT_TRUE(platform::fs::Mkdir(tmp.path() + "/logs/navwatch.stderr.log"));
  auto folder = install_panic_hook(tmp.path() + "/logs");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message(), "failed to open stderr log file");
  ASSERT_NE(folder.error().cause(), nullptr);
}

}  // namespace
}  // namespace zx::navwatch::main
