// skyfold start with its navigation link, from a folder of its own that holds a stub of the
// navigation listener: the listener gets the mode and full fault traces in its environment, the
// provider dials it on its port and kills it at the stop.

#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>

#include "common/net/websocket.hpp"
#include "common/test_process.hpp"
#include "common/utf8.hpp"
#include "tests/provider/skyfold_world.hpp"

namespace zx::skyfold {
namespace skyfold_navwatch_test {

using namespace zx::skyfold::skyfold_world;

class SkyfoldNavwatch : public SkyfoldWorld {
 protected:
  // The provider's folder as an installation has it: skyfold and the listener side by side.
  std::string InstalledSkyfold() {
    const stdfs::path folder = dir / "install";
    stdfs::create_directories(folder);
    std::error_code linked;
    stdfs::create_hard_link(ZX_SKYFOLD_BIN, folder / "skyfold", linked);
    if (linked) stdfs::copy_file(ZX_SKYFOLD_BIN, folder / "skyfold");
    stdfs::copy_file(ZX_NAVWATCH_STUB_BIN, folder / "navwatch");
    return (folder / "skyfold").string();
  }

  // The stub's record: its pid and its environment.
  std::vector<std::string> ListenerRecord() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(stubOut));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static std::size_t NamedIgnoringCase(const std::vector<std::string>& env, const std::string& lower) {
    std::size_t n = 0;
    for (const auto& e : env) n += zx::utf8::ToLower(e.substr(0, e.find('='))) == lower;
    return n;
  }

  std::string stubOut = dir / "navwatch-env.txt";
};

TEST_F(SkyfoldNavwatch, TheListenerGetsTheModeAndFullTracesOnceEachIsDialledAndIsKilledAtTheStop) {
  daemonAddress = fmt::format("http://127.0.0.1:{}", zx::net::testing::ClosedLoopbackPort());
  auto listener = net::ws_listen("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  std::atomic<int> dialled{0};
  (*listener)->handle("/", [&](std::shared_ptr<net::WsConnection> conn, const net::WsRequestInfo&) {
    ++dialled;
    while (conn->read_message()) {
    }
  });
  auto started = ChildProcess::Start(
      {InstalledSkyfold(), "start", "-m", "dev", "--no-trigger-explorer"},
      SkyfoldOptions({"SKYFOLD_PORT=0", "ZX_NAVWATCH_STUB_OUT=" + stubOut, "mode=prod", "Navwatch_Backtrace=1",
                      fmt::format("NAVWATCH_PORT={}", (*listener)->port())}));
  ASSERT_TRUE(started) << started.error().message();
  skyfold = std::move(*started);

  ASSERT_TRUE(zx::testing::WaitFor([&] { return stdfs::exists(stubOut); }, 60s));
  const auto record = ListenerRecord();
  ASSERT_FALSE(record.empty());
  ASSERT_TRUE(record[0].starts_with("pid="));
  const int pid = std::stoi(record[0].substr(4));
  const std::vector<std::string> env(record.begin() + 1, record.end());
  EXPECT_EQ(NamedIgnoringCase(env, "mode"), 1u);
  EXPECT_EQ(NamedIgnoringCase(env, "navwatch_backtrace"), 1u);
  EXPECT_NE(std::find(env.begin(), env.end(), "MODE=dev"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "NAVWATCH_BACKTRACE=full"), env.end());
  // Outside prod the listener keeps the port it is to listen on.
  EXPECT_NE(std::find(env.begin(), env.end(), fmt::format("NAVWATCH_PORT={}", (*listener)->port())), env.end());
  EXPECT_TRUE(zx::testing::WaitFor([&] { return dialled.load() == 1; }, 30s));

  EXPECT_EQ(skyfold->Stop(), 0);
  EXPECT_TRUE(zx::testing::WaitFor([&] { return !zx::testing::ProcessRunning(pid); }, 10s));
  const std::string log = readFile(dir / "localappdata/Zembrix/drive/logs/Skyfold_dev.json");
  EXPECT_NE(log.find("[CLI] Started navwatch.exe"), std::string::npos) << log;
  EXPECT_NE(log.find("\"listener_path\":\"" + dir / "install/navwatch" + "\""), std::string::npos) << log;
  EXPECT_NE(log.find("[CLI] navwatch.exe stopped after shutdown"), std::string::npos) << log;
  EXPECT_NE(log.find("[ExplorerNavigation] connected to websocket server"), std::string::npos) << log;
  EXPECT_EQ(countOf(log, "[CLI] Started navwatch.exe"), 1u) << "never started again";
  (*listener)->stop();
}

// A listener that cannot start says why on its standard error: the words land in the error log
// that the provider names when it starts the listener, and the provider logs the failed exit.
TEST_F(SkyfoldNavwatch, WhyTheListenerCouldNotStartIsInItsErrorLog) {
  daemonAddress = fmt::format("http://127.0.0.1:{}", zx::net::testing::ClosedLoopbackPort());
  const std::string why = "failed to bind websocket server on 127.0.0.1:1: Address already in use";
  auto started = ChildProcess::Start({InstalledSkyfold(), "start", "-m", "dev", "--no-trigger-explorer"},
                                     SkyfoldOptions({"SKYFOLD_PORT=0", "ZX_NAVWATCH_STUB_OUT=" + stubOut,
                                                     "ZX_NAVWATCH_STUB_FAIL=" + why, "NAVWATCH_PORT=1"}));
  ASSERT_TRUE(started) << started.error().message();
  skyfold = std::move(*started);
  const stdfs::path logs = dir / "localappdata/Zembrix/drive/logs";
  ASSERT_TRUE(zx::testing::WaitFor(
      [&] { return readFile(logs / "Skyfold_dev.json").find("[CLI] navwatch.exe exited unexpectedly") != std::string::npos; },
      60s))
      << readFile(logs / "Skyfold_dev.json");
  EXPECT_NE(readFile(logs / "navwatch.stderr.log").find("Error: " + why), std::string::npos)
      << readFile(logs / "navwatch.stderr.log");
  EXPECT_NE(readFile(logs / "Skyfold_dev.json").find("\"stderr_path\":\"" + (logs / "navwatch.stderr.log").string() + "\""),
            std::string::npos);
  EXPECT_EQ(skyfold->Stop(), 0);
}

// A provider killed where it stands leaves its navigation listener running. The listener holds
// nothing of the provider but what it was handed, so the next provider binds the same port and
// answers.
TEST_F(SkyfoldNavwatch, AProviderStartedAfterOneWasKilledServesOnItsPortBesideTheOldListener) {
  daemonAddress = fmt::format("http://127.0.0.1:{}", zx::net::testing::ClosedLoopbackPort());
  const std::string installed = InstalledSkyfold();
  const std::string navwatchPort = std::to_string(zx::net::testing::ClosedLoopbackPort());
  auto start = [&](const std::string& port) {
    auto started = ChildProcess::Start({installed, "start", "-m", "dev", "--no-trigger-explorer"},
                                       SkyfoldOptions({"SKYFOLD_PORT=" + port, "ZX_NAVWATCH_STUB_OUT=" + stubOut,
                                                       "NAVWATCH_PORT=" + navwatchPort}));
    EXPECT_TRUE(started) << started.error().message();
    return started ? std::move(*started) : nullptr;
  };
  skyfold = start("0");
  ASSERT_TRUE(skyfold);
  auto listening = skyfold->WaitForLine("listening on 127.0.0.1:", 60s);
  ASSERT_TRUE(listening) << listening.error().message();
  const std::string port = listening->substr(listening->rfind(':') + 1);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return stdfs::exists(stubOut); }, 60s));
  const auto record = ListenerRecord();
  ASSERT_FALSE(record.empty());
  const int listener = std::stoi(record[0].substr(4));
  struct killOnExit {
    int pid;
    ~killOnExit() { ::kill(pid, SIGKILL); }
  } orphan{listener};

  skyfold->Kill();
  ASSERT_TRUE(zx::testing::ProcessRunning(listener));
  for (const auto& d : zx::testing::HeldDescriptors(listener)) {
    EXPECT_LE(d.fd, 2) << d.fd << " " << d.target;
  }

  stdfs::remove(stubOut);
  skyfold = start(port);
  ASSERT_TRUE(skyfold);
  auto again = skyfold->WaitForLine("listening on 127.0.0.1:", 60s);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->substr(again->rfind(':') + 1), port);
  EXPECT_TRUE(Pings(static_cast<std::uint16_t>(std::stoi(port))));
  EXPECT_EQ(skyfold->Stop(), 0);
}

}  // namespace skyfold_navwatch_test
}  // namespace zx::skyfold
