#include "updater/src/daemon/windows/console_user.hpp"

#include <stdlib.h>

#include <thread>

#include <gtest/gtest.h>

#include "common/test_dir.hpp"
#include "platform/wts/wts.hpp"

namespace zx::updater::daemon::windows {
namespace {

namespace wts = platform::wts;

class ConsoleUser : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("ZX_CONSOLE_STATE", (dir.path() + "/console").c_str(), 1); }
  void TearDown() override {
    wts::testing::SetSystemPrivilege(false);
    ::unsetenv("ZX_CONSOLE_STATE");
  }

  // What the work saw, run on a thread of its own as callers do.
  std::expected<std::string, std::string> user_seen_by_work() {
    std::expected<std::string, std::string> outcome;
    std::thread([&] {
      outcome = run_as_console_user([] {
        auto identity = wts::CurrentThreadIdentity();
        return identity ? identity->user : std::string("<process account>");
      });
    }).join();
    return outcome;
  }

  zx::testing::TestDir dir;
};

TEST_F(ConsoleUser, WorkRunsAsTheConsoleUser) {
  wts::testing::SetSystemPrivilege(true);
  ASSERT_TRUE(wts::testing::SetConsole({1u, "alice"}));
  EXPECT_EQ(user_seen_by_work(), "alice");
  EXPECT_FALSE(wts::CurrentThreadIdentity());
}

TEST_F(ConsoleUser, EachFailureHasItsText) {
  struct Case {
    wts::testing::Console console;
    bool privilege;
    std::string error;
  };
  const Case cases[] = {
      {{std::nullopt, ""}, true, "failed to retrieve current active console session id"},
      {{1u, ""},
       true,
       "failed to retrieve user token for session: 1, error: 1008: An attempt was made to reference a token that "
       "does not exist."},
      {{2u, "alice"},
       false,
       "failed to retrieve user token for session: 2, error: 1314: A required privilege is not held by the client."},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(wts::testing::SetConsole(c.console));
    wts::testing::SetSystemPrivilege(c.privilege);
    auto outcome = user_seen_by_work();
    ASSERT_FALSE(outcome) << c.error;
    EXPECT_EQ(outcome.error(), c.error);
  }
}

}  // namespace
}  // namespace zx::updater::daemon::windows
