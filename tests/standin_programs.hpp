#pragma once

// For the end-to-end tests: the crypto-service and collection-server stand-ins started as
// programs on free loopback ports, sharing one world file of users and keys.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/child_process.hpp"
#include "standins/crypto_service/process.hpp"
#include "standins/crypto_service/world.hpp"

namespace zx::testing {

inline std::uint16_t PortOfLine(const std::string& line) {
  return static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
}

// Where a daemon finds the stand-ins, whether they run as programs or in the test's process.
struct StandInAddresses {
  std::string crypto;     // the crypto service's base URL
  std::string backend;    // the collection server's HTTP backend
  std::string webSocket;  // the collection server's WebSocket endpoint
};

struct StandInPrograms {
  std::unique_ptr<cryptoservice::ServiceProcess> crypto;
  std::unique_ptr<ChildProcess> server;
  std::uint16_t wsPort = 0;
  std::uint16_t backendPort = 0;

  // Both programs with a demo user, their world file in `dir`; a failure fails the test.
  void Start(const std::string& dir, const std::string& userID) {
    using namespace std::chrono_literals;
    const std::string worldFile = dir + "/world.json";
    auto world = cryptoservice::MakeDemoWorld(userID);
    ASSERT_TRUE(world && cryptoservice::SaveWorld(*world, worldFile));
    auto started = cryptoservice::ServiceProcess::Start(ZX_CRYPTO_SERVICE_BIN, worldFile);
    ASSERT_TRUE(started) << started.error().message();
    crypto = std::move(*started);
    auto cs = ChildProcess::Start({ZX_COLLECTION_SERVER_BIN, "--world", worldFile, "--port", "0", "--backend-port", "0",
                                   "--mode", "dev"});
    ASSERT_TRUE(cs) << cs.error().message();
    server = std::move(*cs);
    auto ws = server->WaitForLine("listening on 127.0.0.1:", 20s);
    auto backend = server->WaitForLine("backend listening on", 20s);
    ASSERT_TRUE(ws && backend);
    wsPort = PortOfLine(*ws);
    backendPort = PortOfLine(*backend);
  }
  std::string BackendURL() const { return "http://127.0.0.1:" + std::to_string(backendPort); }
  std::string WebSocketURL() const { return "ws://127.0.0.1:" + std::to_string(wsPort); }
  StandInAddresses Addresses() const { return {crypto->base_url(), BackendURL(), WebSocketURL()}; }
};

// Zembrix_Client's daemon as a program, talking to the stand-ins.
struct DaemonProgram {
  std::unique_ptr<ChildProcess> process;
  std::string home;
  std::uint16_t port = 0;
  std::vector<std::string> startLines;  // what it printed before it listened
};

// Where the daemon keeps its files. Its folder is "<volume>:\root", with the volume mapped to
// `home`, which also holds the sync root ("sync"), the local application data and the log
// folder. A Windows-form sync root ("<volume>:\sync") is what the provider's paths compare
// with; the drive client's own tests name it in its Linux form.
struct DaemonLayout {
  char volume = 'Z';
  bool windowsSyncRoot = false;
  std::string cwd;  // where it starts (and finds module_config.yaml); the stand-ins' folder when empty
  std::uint16_t port = 0;  // a free one when 0
};

// A daemon in `mode` on a free port, its home `home` (made here); `env` adds to its environment
// and `flags` come before the command. A failure fails the test.
inline DaemonProgram StartDaemon(const StandInAddresses& standIns, const std::string& dir, const std::string& home,
                                 const std::string& mode, std::vector<std::string> env,
                                 const std::vector<std::string>& flags, const std::string& binary,
                                 const DaemonLayout& layout = {}) {
  using namespace std::chrono_literals;
  for (auto sub : {"/root", "/data", "/logs", "/sync", "/appdata"}) std::filesystem::create_directories(home + sub);
  const std::string volume(1, layout.volume);
  env.push_back("CRYPTO_DAEMON_ADDRESS=" + standIns.crypto);
  env.push_back("ZX_CRASH_REPORT_ENDPOINT=" + home + "/crash_reports.json");
  env.push_back("ZX_VOLUME_" + volume + "=" + home);
  env.push_back("HOME=" + home);
  env.push_back("LOCALAPPDATA=" + home + "/appdata");
  env.push_back("ZEMBRIX_SKYFOLD_SYNC_ROOT_DIR=" + (layout.windowsSyncRoot ? volume + ":\\sync" : home + "/sync"));
  ChildOptions options{std::move(env), layout.cwd.empty() ? dir : layout.cwd};
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), flags.begin(), flags.end());
  for (std::string a : {"daemon", "--mode", mode.c_str(), "--port"}) argv.push_back(a);
  argv.push_back(std::to_string(layout.port));
  argv.push_back("--server");
  argv.push_back(standIns.backend);
  argv.push_back("--wsaddress");
  argv.push_back(standIns.webSocket);
  argv.push_back("--dir");
  argv.push_back(volume + ":\\root");
  argv.push_back("--datadir");
  argv.push_back(home + "/data");
  argv.push_back("--logdir");
  argv.push_back(home + "/logs");
  auto p = ChildProcess::Start(argv, options);
  EXPECT_TRUE(p) << p.error().message();
  DaemonProgram d{std::move(*p), home};
  while (true) {
    auto line = d.process->NextLine(20s);
    EXPECT_TRUE(line) << line.error().message();
    if (!line) break;
    if (line->find("listening on 127.0.0.1:") != std::string::npos) {
      d.port = PortOfLine(*line);
      break;
    }
    d.startLines.push_back(*line);
  }
  return d;
}

}  // namespace zx::testing
