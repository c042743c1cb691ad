// The navigation link's pieces without a listener: the listener's environment and the dialing
// back-off on a manual clock.
#include <gtest/gtest.h>

#include <thread>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/net/websocket.hpp"
#include "common/test_wait.hpp"
#include "provider/cldapi/test_support.hpp"
#include "provider/drive_interface/notification/navigation.hpp"
#include "provider/drive_interface/notification/navwatch_link.hpp"
#include "provider/drive_interface/notification/navwatch_process.hpp"

namespace zx::skyfold::notification {
namespace {

using Env = std::vector<std::string>;

TEST(NavwatchEnvironment, AnEntryOfTheKeyInAnyLetterCaseIsReplacedInPlaceElseAppended) {
  struct Case {
    Env env;
    Env want;
  } cases[] = {
      {{"PATH=/bin", "mode=prod", "HOME=/h"}, {"PATH=/bin", "MODE=dev", "HOME=/h"}},
      {{"PATH=/bin"}, {"PATH=/bin", "MODE=dev"}},
      {{}, {"MODE=dev"}},
      // Only the first is replaced; a name is what comes before the first "=".
      {{"Mode=a", "MODE=b"}, {"MODE=dev", "MODE=b"}},
      {{"MODEX=a", "MOD=b", "X=MODE=c"}, {"MODEX=a", "MOD=b", "X=MODE=c", "MODE=dev"}},
      {{"MODE", "PATH=/bin"}, {"MODE=dev", "PATH=/bin"}},
  };
  for (const auto& c : cases) EXPECT_EQ(upsertEnv(c.env, "MODE", "dev"), c.want) << ::testing::PrintToString(c.env);
  EXPECT_EQ(upsertEnv({"navwatch_backtrace=1"}, kNavwatchFaultTraceVariable, "full"), Env{"NAVWATCH_BACKTRACE=full"});
}

TEST(NavwatchEnvironment, InProdTheListenersPortVariableGoesAndElsewhereItStays) {
  const Env provider = {"PATH=/bin", "navwatch_port=9000", "NAVWATCH_PORT=9001", "MODE=x"};
  EXPECT_EQ(navwatchEnvironment(provider, drivehttp::ModeProd), (Env{"PATH=/bin", "MODE=prod", "NAVWATCH_BACKTRACE=full"}));
  EXPECT_EQ(navwatchEnvironment(provider, drivehttp::ModeDev),
            (Env{"PATH=/bin", "navwatch_port=9000", "NAVWATCH_PORT=9001", "MODE=dev", "NAVWATCH_BACKTRACE=full"}));
}

// A port where nothing listens.
std::uint16_t closedPort() {
  auto server = net::ws_listen("127.0.0.1", 0);
  EXPECT_TRUE(server);
  const auto port = (*server)->port();
  (*server)->stop();
  return port;
}

TEST(NavwatchDialing, TheFirstAttemptIsAtOnceThenTheWaitsDoubleFromTwoSecondsUpTo120AndTheEndStopsIt) {
  zx::ManualClock clock;
  auto link = zx::with_cancel(zx::Context::background(clock));
  cldapi::testing::RecordedLog log;
  drivehttp::ZxConfig config;
  config.NavwatchPort = closedPort();
  auto attempts = [&] { return log.hook->Records("[ExplorerNavigation] connect failed, retrying").size(); };
  std::optional<navwatchConnection> got;
  std::thread dialing([&] { got = connectNavwatchWithRetry(link.ctx, config, log.Entry()); });

  std::size_t made = 1;
  for (int wait : {2, 4, 8, 16, 32, 64, 120, 120}) {
    ASSERT_TRUE(zx::testing::WaitFor([&] { return attempts() == made; }));
    clock.await_timers(1);
    clock.advance(std::chrono::seconds(wait) - std::chrono::nanoseconds(1));
    EXPECT_EQ(clock.pending_timers(), 1u) << "waited less than " << wait << " s";
    clock.advance(std::chrono::nanoseconds(1));
    ++made;
  }
  ASSERT_TRUE(zx::testing::WaitFor([&] { return attempts() == made; }));
  clock.await_timers(1);
  link.cancel(zx::Error("received shutdown signal"));
  dialing.join();
  EXPECT_FALSE(got.has_value());
  auto done = log.hook->Records("[ExplorerNavigation] exiting connectNavwatchWithRetry");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(std::get<std::string>(done[0].fields.at("reason")), "received shutdown signal");
}

TEST(NavwatchLink, WithoutItsListenerProgramItDialsAnywayAndItsEndCutsAWaitingReadShort) {
  auto listener = net::ws_listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  (*listener)->handle("/", [](std::shared_ptr<net::WsConnection> conn, const net::WsRequestInfo&) {
    (void)conn->write_message(net::kWsText, "hello");
    while (conn->read_message()) {
    }
  });
  drivehttp::ZxConfig config;
  config.NavwatchPort = (*listener)->port();
  usercontext::UserContextMap none;
  cldapi::testing::RecordedLog log;
  auto link = zx::with_cancel(zx::Context());
  std::thread running([&] { StartAndSubscribeNavwatch(link.ctx, drivehttp::ModeDev, none, config, log.Entry()); });
  ASSERT_TRUE(zx::testing::WaitFor(
      [&] { return log.hook->Logged("[ExplorerNavigation] received non-binary message, skipping"); }));
  link.cancel(zx::Error("received shutdown signal"));
  running.join();
  // No listener beside this test program: logged, and the link ran all the same.
  auto launch = log.hook->Records("[CLI] Failed to launch navwatch.exe");
  ASSERT_EQ(launch.size(), 1u);
  EXPECT_TRUE(cldapi::testing::LoggedError(launch[0]).starts_with("failed to locate navwatch executable at "));
  auto done = log.hook->Records("[ExplorerNavigation] exiting SubscribeExplorerNavigation");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(std::get<std::string>(done[0].fields.at("reason")), "received shutdown signal");
  EXPECT_EQ(*done[0].TextField("component"), "EXPLORER_NAVIGATION");
  (*listener)->stop();
}

TEST(NavigationMessage, BytesThatAreNoNavigationEventAndABlankPathFail) {
  usercontext::UserContextMap none;
  cldapi::testing::RecordedLog log;
  EXPECT_EQ(handleNavigationMessage("\xff\xff", none, log.Entry()).error().message(),
            "failed to unmarshal explorer navigation event");
  // Field 1, three blanks.
  EXPECT_EQ(handleNavigationMessage(std::string("\x0a\x03 \t ", 5), none, log.Entry()).error().message(),
            "navigation event path is empty");
  EXPECT_TRUE(handleNavigationMessage(std::string("\x0a\x04""C:\\x", 6), none, log.Entry()));
  EXPECT_TRUE(log.hook->Logged("[ExplorerNavigation] no user context found for path, skipping"));
}

}  // namespace
}  // namespace zx::skyfold::notification
