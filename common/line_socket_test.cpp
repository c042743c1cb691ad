/*
 * Runs servers and callers in one process over a socket file in the test's own directory. Each
 * test starts a server with Listen, sends request lines with Call and checks both the Result and
 * the text in it. The server lives in a local Result, so it goes on serving until the test resets
 * it or leaves its scope. Between them the tests cover serving at once, taking over a path, the
 * line limit and lines told ahead of the answer.
 */
#include "common/line_socket.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/test_dir.hpp"
#include "common/test_wait.hpp"

namespace zx::line_socket {
namespace {

TEST(LineSocket, ServesConnectionsAtOnceAndRemovesItsSocket) {
  zx::testing::TestDir dir{"line-socket"};
  const std::string path = dir.path() + "/s.sock";
  // Each answer waits until both requests are in: one connection at a time would never answer.
  std::atomic<int> inside{0};
  auto server = Server::Listen(
      path,
      [&](const std::string& line, const Tell&) {
        inside.fetch_add(1);
        // The count is never lowered, so the request that came first still sees 2 after the other
        // has returned.
        bool both = zx::testing::WaitFor([&] { return inside.load() >= 2; });
        return both ? "re:" + line : std::string("alone");
      },
      64);
  ASSERT_TRUE(server) << server.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps only the permission bits; 0600 is read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Both start as failures, so the check below passes only if each Call stored an answer.
  Result<std::string> a = fail("unset"), b = fail("unset");
  std::thread t([&] { a = Call(path, "a", 64); });
  b = Call(path, "b", 64);
  // The thread writes `a`, so it has to end before `a` is read.
  t.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, "re:a");
  EXPECT_EQ(*b, "re:b");

  // Resets the unique_ptr inside the Result, which runs the server's destructor; the Result itself
  // still holds a value, now null.
  server->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  auto none = Call(path, "a", 64);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(kNoListener));
}

TEST(LineSocket, AServerThatTookThePathKeepsItWhenTheOldOneStops) {
  zx::testing::TestDir dir{"line-socket"};
  const std::string path = dir.path() + "/s.sock";
  auto old = Server::Listen(path, [](const std::string&, const Tell&) { return std::string("old"); }, 64);
  ASSERT_TRUE(old);
  // The first server is still running here, so its destructor later finds a socket at its path
  // that is not its own.
  auto taken = Server::Listen(path, [](const std::string&, const Tell&) { return std::string("new"); }, 64);
  ASSERT_TRUE(taken);
  old->reset();
  auto answer = Call(path, "x", 64);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "new");
}

TEST(LineSocket, AnAnswerPastTheLimitFails) {
  zx::testing::TestDir dir{"line-socket"};
  const std::string path = dir.path() + "/s.sock";
  auto server = Server::Listen(path, [](const std::string&, const Tell&) { return std::string(200, 'x'); }, 1024);
  ASSERT_TRUE(server);
  // The limits are set per side: 200 characters are within the server's 1024 but past the caller's
  // 64.
  EXPECT_FALSE(Call(path, "x", 64));
  EXPECT_FALSE(Call(path, std::string(5000, 'y'), 64));
}

// Lines told while the answer is worked on reach the caller in order before it, and one that
// reads like an answer is still taken as told.
TEST(LineSocket, LinesToldBeforeTheAnswerReachTheCallerInOrder) {
  zx::testing::TestDir dir{"line-socket"};
  const std::string path = dir.path() + "/s.sock";
  auto server = Server::Listen(
      path,
      [](const std::string& line, const Tell& tell) {
        for (const char* told : {"1", "=2", "+3"}) (void)tell(told);
        return "answer to " + line;
      },
      64);
  ASSERT_TRUE(server);
  std::vector<std::string> heard;
  auto answer = Call(path, "x", 64, [&](const std::string& line) { heard.push_back(line); });
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "answer to x");
  EXPECT_EQ(heard, (std::vector<std::string>{"1", "=2", "+3"}));
  // Without a `told` the handler still sends its three lines; the call has to pass over them and
  // return the answer.
  auto untold = Call(path, "y", 64);
  ASSERT_TRUE(untold);
  EXPECT_EQ(*untold, "answer to y");
}

}  // namespace
}  // namespace zx::line_socket
