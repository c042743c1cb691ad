// The shell extension end to end: Explorer's calls through com_explorer to the extension's local
// server, which COM starts, and from there to the provider's loopback interface with the daemon
// and the stand-ins behind, for items of the demo user's sync root.

#include <signal.h>

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/net/test_ports.hpp"
#include "common/test_hooks.hpp"
#include "common/test_wait.hpp"
#include "platform/com/local_activation.hpp"
#include "platform/com/test_servers.hpp"
#include "platform/fs/process.hpp"
#include "platform/shell/shell_record.hpp"
#include "platform/win32/guid_text.hpp"
#include "shell_extension/command/win11_shell_extension.hpp"
#include "tests/provider/http_server_world.hpp"

namespace zx::skyfold::testing {
namespace {

const std::string kCommandClass = platform::win32::GUIDToString(shell_extension::CLSID_Win11ShellExtension);

class ShellExtensionInTheWorld : public HttpServerInTheWorld {
 protected:
  void SetUp() override {
    ZX_NEEDS_TEST_HOOK("ZX_SKYFOLD_PROBE_PORTS");
    HttpServerInTheWorld::SetUp();
    if (HasFatalFailure()) return;
    // The provider's own port is tried first, as the prod port would be.
    ::setenv("ZX_SKYFOLD_PROBE_PORTS", fmt::format("{},{},{}", server->Port(), net::testing::ClosedLoopbackPort(),
                                                   net::testing::ClosedLoopbackPort()).c_str(), 1);
    ASSERT_TRUE(platform::com::testing::RegisterLocalServer(shell_extension::CLSID_Win11ShellExtension, ZX_SHELLEXT_SERVER));
  }
  void TearDown() override {
    if (IsSkipped()) return;  // nothing was started
    auto socket = platform::com::local::SocketPath(shell_extension::CLSID_Win11ShellExtension);
    if (socket) {
      if (int pid = platform::com::testing::ActivatedServerPid(*socket); pid > 0) {
        ::kill(pid, SIGTERM);
        EXPECT_TRUE(::zx::testing::WaitFor([&] { return platform::com::testing::ActivatedServerPid(*socket) != pid; }));
      }
    }
    ::unsetenv("ZX_SKYFOLD_PROBE_PORTS");
    HttpServerInTheWorld::TearDown();
  }
  // com_explorer's output for the command on the class.
  static std::string Explorer(const std::string& command, std::vector<std::string> arguments) {
    std::vector<std::string> argv = {ZX_COM_EXPLORER, command, "--clsid", kCommandClass};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto ran = platform::fs::RunProgram(argv);
    EXPECT_TRUE(ran) << ran.error().message();
    return ran ? ran->output : std::string();
  }
  std::string Menu(const std::string& name) { return Explorer("menu", {path(name)}); }
  static std::vector<std::string> Titles(const std::string& menu) {
    std::vector<std::string> titles;
    std::istringstream in(menu);
    for (std::string line; std::getline(in, line);) {
      if (auto tab = line.find('\t'); tab != std::string::npos) titles.push_back(line.substr(0, tab));
    }
    return titles;
  }
  std::string Recorded(const std::string& call) {
    for (const auto& c : platform::shell::testing::RecordedShellCalls()) {
      if (c.call == call) return c.item;
    }
    return {};
  }
};

TEST_F(ShellExtensionInTheWorld, AFileIsViewedCopiedLockedAndUnlockedThroughTheMenu) {
  const auto [collID, rootID, e] = fileOfAnotherCollection("plan.txt", "the plan");

  auto menu = Menu("plan.txt");
  ASSERT_TRUE(menu.starts_with("state 0\n")) << menu;
  EXPECT_EQ(Titles(menu), (std::vector<std::string>{"View in Browser", "Lock", "Copy Link", "Help"}));

  EXPECT_EQ(Explorer("invoke", {"Lock", path("plan.txt")}), "0x00000000\n");
  auto holder = drivehttp::GetFileLockUserID(Context(), collID, e.Info.EntryUUID, daemonAddr(), kDemoUser);
  ASSERT_TRUE(holder) << holder.error().message();
  EXPECT_EQ(*holder, kDemoUser);
  EXPECT_EQ(Titles(Menu("plan.txt")), (std::vector<std::string>{"View in Browser", "Unlock", "Copy Link", "Help"}));
  EXPECT_EQ(Explorer("invoke", {"Unlock", path("plan.txt")}), "0x00000000\n");
  EXPECT_EQ(drivehttp::GetFileLockUserID(Context(), collID, e.Info.EntryUUID, daemonAddr(), kDemoUser).value_or("?"), "");

  auto links = putPath("/shellextension/placeholder/info/get", path("plan.txt"), true).json();
  EXPECT_EQ(Explorer("invoke", {"View in Browser", path("plan.txt")}), "0x00000000\n");
  EXPECT_EQ(Recorded("ShellExecuteW"), links["ViewURL"].get<std::string>());
  EXPECT_EQ(Explorer("invoke", {"Copy Link", path("plan.txt")}), "0x00000000\n");
  EXPECT_EQ(Recorded("SetClipboardData"), links["CopyLinkURL"].get<std::string>());
}

TEST_F(ShellExtensionInTheWorld, AFolderOffersShareAndWithTheProviderGoneTheEntryHides) {
  auto docs = entryOfKind("DIR");
  docs.Info.LinkedCollUUID = {};
  placeholderOf("Docs", docs, 0);
  EXPECT_EQ(Titles(Menu("Docs")), (std::vector<std::string>{"View in Browser", "Share", "Copy Link", "Help"}));
  server->Shutdown();
  server.reset();
  EXPECT_TRUE(Menu("Docs").starts_with("state 2\n"));
}

}  // namespace
}  // namespace zx::skyfold::testing
