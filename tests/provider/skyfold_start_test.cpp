// skyfold start as a person runs it, beside the crypto-service and collection-server stand-ins
// (in this process, so that a user added to one is known to the other) and Zembrix_Client, on
// free ports with their own home, local application data, volume C: and Windows state: each
// user brought up, registered and connected, new users taken up at the next poll, and the stop.

#include <gtest/gtest.h>

#include "tests/provider/skyfold_world.hpp"

namespace zx::skyfold {
namespace skyfold_start_test {

using namespace zx::skyfold::skyfold_world;
using zx::net::testing::ClosedLoopbackPort;

// Launches skyfold's start command as a child process and judges it from outside, by log lines,
// registration records, placeholders, folder names on the volume and exit statuses. The daemon
// normally comes first, because its address goes into skyfold's environment at launch; one test
// turns that order round with a port picked beforehand. Log files outlive a restart within a test,
// so start lines are counted rather than merely found.
class SkyfoldStart : public SkyfoldWorld {};

TEST_F(SkyfoldStart, EveryUserRunsRegisteredAndConnectedNewUsersFollowAndTheStopAndASecondStartKeepTheRoot) {
  StartDaemon();
  ASSERT_TRUE(DaemonServes(kDemoUser));
  // ServerFile removes its local copy again, so a placeholder of this name found later can only
  // have come from the server's listing.
  ServerFile(kDemoUser, "before.txt", "made before the start");
  StartSkyfold();
  ASSERT_TRUE(UserRuns(kDemoUser)) << UserLog(kDemoUser);
  // The start-up rescan lists the root from the server.
  EXPECT_TRUE(PlaceholderIn(kDemoUser, "before.txt")) << UserLog(kDemoUser);
  // This looks once and does not wait; it relies on UserRuns above having waited for the handlers.
  EXPECT_TRUE(InBothRegistries(kDemoUser));
  EXPECT_TRUE(stdfs::is_directory(volumeC + "/sync/Zembrix-" + kDemoUser));
  const std::string log = UserLog(kDemoUser);
  EXPECT_NE(log.find("[CfApi] Connected sync root"), std::string::npos) << log;
  EXPECT_NE(log.find("\"trace\":\"boot-"), std::string::npos);

  // A user added to the crypto service is taken up by the daemon, then by the next poll.
  const std::string added = "added@zembrix.test";
  http::HTTPClient client(http::DialAndOverallLimits(10s, 30s));
  // The account is made in the crypto service alone. The collection server learns its keys from
  // the ShareKeys call below, which therefore has to come before the daemon is asked about the
  // user.
  auto made = client.Do({.method = "PUT",
                         .url = crypto->base_url() + "/put/test/account/" + added,
                         .headers = {{"Content-Type", "application/json"}},
                         .body = R"({"name":"Added"})"});
  ASSERT_TRUE(made && made->status == 200) << (made ? made->body : made.error().message());
  ShareKeys();
  ASSERT_TRUE(DaemonServes(added));
  ASSERT_TRUE(UserRuns(added, 1, 60s)) << UserLog(added);
  EXPECT_TRUE(InBothRegistries(added));
  // A poll that brought up users who already run would add a second start line here.
  EXPECT_EQ(countOf(UserLog(kDemoUser), "[Start] All handlers started successfully"), 1u) << "started once";

  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(skyfold->Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  for (const auto& user : {kDemoUser, added}) {
    EXPECT_NE(UserLog(user).find("[Start] User shutdown complete"), std::string::npos) << user;
  }
  // The three logs are searched as one text, so the checks do not depend on which of them a line
  // is written to.
  const std::string global = readFile(dir / "localappdata/Zembrix/drive/logs/Skyfold_dev.json") + UserLog(kDemoUser) +
                             UserLog(added);
  EXPECT_NE(global.find("[COMRegistration] CustomStateProvider revoked"), std::string::npos);
  EXPECT_NE(global.find("[COMRegistration] StatusUISourceFactory revoked"), std::string::npos);
  EXPECT_NE(global.find("[CLI] Received shutdown signal, stopping services..."), std::string::npos);

  StartSkyfold();
  // Two lines are expected because the second run appends to the log of the first: one from each
  // start.
  ASSERT_TRUE(UserRuns(kDemoUser, 2)) << UserLog(kDemoUser);
  EXPECT_TRUE(PlaceholderIn(kDemoUser, "before.txt")) << "the placeholder the first start made is kept";
  // A root that was set aside instead of reused would show up here as a folder with _archived_ in
  // its name.
  for (const auto& entry : stdfs::directory_iterator(volumeC + "/sync")) {
    EXPECT_EQ(entry.path().filename().string().find("_archived_"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(skyfold->Stop(), 0);
}

TEST_F(SkyfoldStart, AnUnknownUserNamedOnTheCommandLineIsReportedAtEveryPollAndNobodyStarts) {
  StartDaemon();
  ASSERT_TRUE(DaemonServes(kDemoUser));
  StartSkyfold({"-u", "ghost@zembrix.test", "--stdout"});
  int missing = 0;
  // One report would only prove the first attempt; the second shows that polling goes on after a
  // user was not found.
  while (missing < 2) {
    auto line = skyfold->WaitForLine("[Start] User does not exist", 30s);
    ASSERT_TRUE(line) << "reported " << missing << " times";
    EXPECT_NE(line->find("ghost@zembrix.test"), std::string::npos) << *line;
    ++missing;
  }
  EXPECT_TRUE(platform::cfapi::LoadSyncRoots().value_or(std::vector<platform::cfapi::SyncRootRecord>{}).empty());
  EXPECT_EQ(skyfold->Stop(), 0);
}

TEST_F(SkyfoldStart, WithTheDaemonDownAtTheStartTheUsersStartAtTheFirstPollAfterItIsUp) {
  // The port is picked before anything listens on it, because skyfold's environment is fixed at
  // launch and must already name the address where the daemon will appear.
  const std::uint16_t port = ClosedLoopbackPort();
  daemonAddress = fmt::format("http://127.0.0.1:{}", port);
  StartSkyfold();
  // Waiting for the failure proves that an attempt was made while the daemon was down. Were the
  // daemon started sooner, skyfold might succeed at once and the later poll would go untested.
  ASSERT_TRUE(zx::testing::WaitFor(
      [&] { return readFile(dir / "localappdata/Zembrix/drive/logs/Skyfold_dev.json").find("[Start] Failed to get skyfold users") != std::string::npos; },
      30s));
  StartDaemon(port);
  ASSERT_TRUE(DaemonServes(kDemoUser));
  ASSERT_TRUE(UserRuns(kDemoUser, 1, 60s)) << UserLog(kDemoUser);
  EXPECT_TRUE(InBothRegistries(kDemoUser));
  EXPECT_EQ(skyfold->Stop(), 0);
}

TEST_F(SkyfoldStart, OneProviderPerUserAndModeRescansOnRequestAndItsStopOrKillFreesTheMode) {
  StartDaemon();
  ASSERT_TRUE(DaemonServes(kDemoUser));
  const std::uint16_t port = ClosedLoopbackPort();
  // The port is fixed here, unlike in StartServingSkyfold, because the commands and the later
  // restarts must all be given the same one.
  const std::vector<std::string> onPort = {fmt::format("SKYFOLD_PORT={}", port)};
  const std::string listening = fmt::format("listening on 127.0.0.1:{}", port);
  StartSkyfold({"--stdout"}, onPort);
  ASSERT_TRUE(skyfold->WaitForLine(listening, 60s));
  EXPECT_TRUE(Pings(port));
  ASSERT_TRUE(skyfold->WaitForLine("All handlers started successfully", 90s));

  auto [rescanned, rescanOut] = RunSkyfold({"rescan", "-u", kDemoUser, "-m", "dev"}, onPort);
  EXPECT_EQ(rescanned, 0) << rescanOut;
  EXPECT_NE(rescanOut.find("rescan completed"), std::string::npos) << rescanOut;

  // RunSkyfold reads until the output ends, which works for start only because this instance is
  // expected to refuse and exit. The message is checked as well as the status, to tell the refusal
  // from a port that could not be bound.
  auto [second, secondOut] = RunSkyfold({"start", "-m", "dev", "--stdout", "--view-only-to-browser=false"}, onPort);
  EXPECT_EQ(second, 1);
  EXPECT_NE(secondOut.find("Error: skyfold daemon is already running for this Windows user in dev mode"),
            std::string::npos)
      << secondOut;
  EXPECT_TRUE(Pings(port)) << "the first runs on";

  // Kept in a local variable because the fixture's skyfold still holds the dev instance; port 0
  // keeps the two from competing for one port.
  auto staging = ChildProcess::Start({ZX_SKYFOLD_BIN, "start", "-m", "staging", "--stdout", "--view-only-to-browser=false"},
                                     SkyfoldOptions({"SKYFOLD_PORT=0"}));
  ASSERT_TRUE(staging);
  EXPECT_TRUE((*staging)->WaitForLine("listening on 127.0.0.1:", 60s)) << "another mode runs beside it";
  EXPECT_EQ((*staging)->Stop(), 0);

  // Interrupt and Wait are called apart here, so that the shutdown line can be read before the
  // exit status is collected.
  skyfold->Interrupt();
  EXPECT_TRUE(skyfold->WaitForLine("Received shutdown signal, stopping services...", 30s));
  EXPECT_EQ(skyfold->Wait(), 0);
  EXPECT_FALSE(Pings(port));

  StartSkyfold({"--stdout"}, onPort);
  ASSERT_TRUE(skyfold->WaitForLine(listening, 60s)) << "started again after the stop";
  // A killed process cannot clean up after itself, so the next start shows that the hold on the
  // mode does not outlive its process.
  skyfold->Kill();
  skyfold->Wait();
  StartSkyfold({"--stdout"}, onPort);
  ASSERT_TRUE(skyfold->WaitForLine(listening, 60s)) << "started again after a kill";
  EXPECT_EQ(skyfold->Stop(), 0);
}

}  // namespace skyfold_start_test
}  // namespace zx::skyfold
