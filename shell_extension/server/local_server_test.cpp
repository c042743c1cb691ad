#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/child_process.hpp"
#include "common/net/http_server.hpp"
#include "common/net/test_ports.hpp"
#include "common/test_hooks.hpp"
#include "common/test_wait.hpp"
#include "platform/com/local_activation.hpp"
#include "platform/com/test_servers.hpp"
#include "platform/shell/debug_output.hpp"
#include "platform/shell/explorer_command.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/guid_text.hpp"
#include "platform/win32/testing.hpp"
#include "shell_extension/command/live_objects.hpp"
#include "shell_extension/command/win11_shell_extension.hpp"
#include "shell_extension/server/class_factories.hpp"

namespace zx::shell_extension {
namespace {

namespace com = platform::com;
using platform::shell::testing::DebugLines;

const std::string kCommandClass = platform::win32::GUIDToString(CLSID_Win11ShellExtension);

bool Logged(const std::string& line) {
  for (const auto& l : DebugLines()) {
    if (l == line) return true;
  }
  return false;
}

// The output of com_explorer with these arguments, and its exit status.
std::pair<std::string, int> Explorer(const std::string& arguments) {
  std::string out;
  FILE* p = ::popen((std::string(ZX_COM_EXPLORER) + " " + arguments + " 2>&1").c_str(), "r");
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class LocalServer : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> Start(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), ZX_SHELLEXT_SERVER);
    auto child = ChildProcess::Start(arguments);
    EXPECT_TRUE(child.has_value());
    return child ? std::move(*child) : nullptr;
  }
  bool Serving() {
    return testing::WaitFor([&] { return std::filesystem::exists(win.state_dir() + "/" + kCommandClass + ".sock"); });
  }
  platform::win32::testing::TempWindows win;
};

TEST_F(LocalServer, AnythingButEmbeddingIsRefusedWithInvalidArg) {
  const std::vector<std::vector<std::string>> refused{{}, {"Embedding"}, {"--Embedding"}, {"x", "-Embedding"}};
  for (const auto& arguments : refused) {
    auto server = Start(arguments);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->Wait(), 87);
  }
  EXPECT_TRUE(Logged(fmt::format("[Zembrix] ERROR: Unknown argument: {}\n", ZX_SHELLEXT_SERVER)))
      << "no argument counts as the program's own path";
  EXPECT_TRUE(Logged("[Zembrix] ERROR: Unknown argument: Embedding\n"));
  EXPECT_TRUE(Logged("[Zembrix] ERROR: Unknown argument: x\n"));
}

TEST_F(LocalServer, EmbeddingInAnyCaseIsServedAndEachClassAnswersAsItShould) {
  auto server = Start({"-EMBEDDING", "x"});
  ASSERT_TRUE(Serving());
  auto [created, status] = Explorer(fmt::format("create --clsid {} --iid {}", kCommandClass,
                                                platform::win32::GUIDToString(platform::shell::IID_IExplorerCommand)));
  EXPECT_EQ(created, "0x00000000\n");
  EXPECT_EQ(status, 0);
  for (const auto& reserved : kReservedClassIds) {
    auto [answer, failed] = Explorer(fmt::format("create --clsid {}", platform::win32::GUIDToString(reserved)));
    EXPECT_EQ(answer, "0x80004002\n");
    EXPECT_EQ(failed, 1);
  }
  auto [factory, refused] = Explorer(fmt::format("create --clsid {} --iid {}", kCommandClass,
                                                 platform::win32::GUIDToString(com::IID_IClassFactory)));
  EXPECT_EQ(factory, "0x80004002\n");
  EXPECT_TRUE(Logged("[Zembrix] ERROR: QueryInterface failed: 0x80004002\n"));
  // Every client is gone and the server stays.
  EXPECT_EQ(::kill(server->pid(), 0), 0);
  auto [again, ok] = Explorer(fmt::format("menu --clsid {} C:\\nowhere", kCommandClass));
  EXPECT_EQ(ok, 0) << again;
  EXPECT_EQ(server->Stop(), -1) << "it ends only from outside";
}

TEST_F(LocalServer, TheCommandFactoryRefusesAggregation) {
  IClassFactory* factory = NewCommandFactory();
  void* object = reinterpret_cast<void*>(1);
  com::IUnknown* outer = reinterpret_cast<com::IUnknown*>(factory);
  EXPECT_EQ(factory->CreateInstance(outer, &platform::shell::IID_IExplorerCommand, &object), com::CLASS_E_NOAGGREGATION);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(factory->CreateInstance(nullptr, &com::IID_IClassFactory, &object), com::E_NOINTERFACE);
  EXPECT_EQ(LiveObjects().load(), 0) << "the object whose query failed is freed at once";
  EXPECT_EQ(factory->LockServer(platform::win32::TRUE), 0);
  EXPECT_EQ(ServerLocks().load(), 1);
  factory->LockServer(platform::win32::FALSE);
  factory->Release();
}

TEST_F(LocalServer, ActivationStartsTheRegisteredServerAndItServesTheMenu) {
  ZX_NEEDS_TEST_HOOK("ZX_SKYFOLD_PROBE_PORTS");
  net::HttpServer provider;
  provider.Handle("PUT", "/ping", [](const net::HttpRequest&) { return net::HttpResponse::Text(200, "pong"); });
  provider.Handle("PUT", "/shellextension/placeholder/info/get", [](const net::HttpRequest&) {
    return net::HttpResponse::Json(200, R"({"ViewURL":"https://v/a","ShareURL":"","CopyLinkURL":"https://c/a","IsLocked":false,"LockedBy":"","FSType":"file"})");
  });
  ASSERT_TRUE(provider.Start().has_value());
  ::setenv("ZX_SKYFOLD_PROBE_PORTS", fmt::format("{},{},{}", provider.port(), net::testing::ClosedLoopbackPort(),
                                                 net::testing::ClosedLoopbackPort()).c_str(), 1);
  auto [unregistered, notFound] = Explorer(fmt::format("menu --clsid {} C:\\a.txt", kCommandClass));
  EXPECT_EQ(notFound, 1);
  EXPECT_NE(unregistered.find("0x80040154"), std::string::npos) << unregistered;

  ASSERT_TRUE(com::testing::RegisterLocalServer(CLSID_Win11ShellExtension, ZX_SHELLEXT_SERVER));
  win.volumes().Put("r/a.txt", "x");
  auto [menu, status] = Explorer(fmt::format("menu --clsid {} C:\\r\\a.txt", kCommandClass));
  EXPECT_EQ(status, 0) << menu;
  EXPECT_EQ(menu,
            "state 0\n"
            "View in Browser\t{C3EEDAD3-0465-4C97-AA47-FE5040E01B5E}\n"
            "Lock\t{2E14C70E-5CC8-4C55-837D-1726864900F8}\n"
            "Copy Link\t{BB03835B-3443-4CE9-B65C-6A74EFAC2861}\n"
            "Help\t{755E49FB-99C9-4328-B991-4BA146E7ACC6}\n");
  auto [viewed, ran] = Explorer(fmt::format("invoke --clsid {} \"View in Browser\" C:\\r\\a.txt", kCommandClass));
  EXPECT_EQ(viewed, "0x00000000\n");
  const int pid = com::testing::ActivatedServerPid(win.state_dir() + "/" + kCommandClass + ".sock");
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(testing::WaitFor([&] { return ::kill(pid, 0) != 0 || com::testing::ActivatedServerPid(win.state_dir() + "/" + kCommandClass + ".sock") != pid; }));
  ::unsetenv("ZX_SKYFOLD_PROBE_PORTS");
}

TEST_F(LocalServer, APathAtTheLongPathLimitIsAskedAboutAndTheServerAnswersTheNextCall) {
  ZX_NEEDS_TEST_HOOK("ZX_SKYFOLD_PROBE_PORTS");
  std::mutex mu;
  std::vector<std::string> asked;  // before the server, which writes it until it is stopped
  net::HttpServer provider;
  provider.Handle("PUT", "/ping", [](const net::HttpRequest&) { return net::HttpResponse::Text(200, "pong"); });
  provider.Handle("PUT", "/shellextension/placeholder/info/get", [&](const net::HttpRequest& req) {
    std::lock_guard lock(mu);
    asked.push_back(req.body);
    return net::HttpResponse::Json(200, R"({"ViewURL":"https://v/a","IsLocked":false})");
  });
  ASSERT_TRUE(provider.Start().has_value());
  ::setenv("ZX_SKYFOLD_PROBE_PORTS", fmt::format("{},{},{}", provider.port(), net::testing::ClosedLoopbackPort(),
                                                 net::testing::ClosedLoopbackPort()).c_str(), 1);
  ASSERT_TRUE(com::testing::RegisterLocalServer(CLSID_Win11ShellExtension, ZX_SHELLEXT_SERVER));
  win.volumes().Put("r/a.txt", "x");
  // 32,767 characters: one run of address characters nearly all of it, then the user's folder.
  const std::string tail = "\\Zembrix-ann@example.com\\f.txt";
  const std::string path = "C:\\" + std::string(32767 - 3 - tail.size(), 'a') + tail;
  ASSERT_EQ(path.size(), 32767u);
  auto [longMenu, longStatus] = Explorer(fmt::format("menu --clsid {} \"{}\"", kCommandClass, path));
  EXPECT_EQ(longStatus, 0) << longMenu.substr(0, 200);
  const int pid = com::testing::ActivatedServerPid(win.state_dir() + "/" + kCommandClass + ".sock");
  ASSERT_GT(pid, 0);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].starts_with("user_id=ann%40example.com&path=C%3A%5Caaaa")) << asked[0].substr(0, 120);
    EXPECT_TRUE(asked[0].ends_with("%5CZembrix-ann%40example.com%5Cf.txt"));
  }
  auto [menu, status] = Explorer(fmt::format("menu --clsid {} C:\\r\\a.txt", kCommandClass));
  EXPECT_EQ(status, 0) << menu;
  EXPECT_EQ(com::testing::ActivatedServerPid(win.state_dir() + "/" + kCommandClass + ".sock"), pid)
      << "the same server answers";
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(testing::WaitFor([&] { return ::kill(pid, 0) != 0 || com::testing::ActivatedServerPid(win.state_dir() + "/" + kCommandClass + ".sock") != pid; }));
  ::unsetenv("ZX_SKYFOLD_PROBE_PORTS");
}

}  // namespace
}  // namespace zx::shell_extension
