#pragma once

// For the command-line tests: the crypto-service and collection-server stand-ins of this process
// (through the uploader's test world, which also reads collections back), Zembrix_Client run as
// a child process as the daemon and as a command, and what a command printed.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "common/child_process.hpp"
#include "common/test_wait.hpp"
#include "drive/cli/upload/test_world.hpp"

namespace zx::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cli::upload::testing::kUser;

inline std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every line of the program's standard output until it ends.
inline std::vector<std::string> allLines(ChildProcess& p) {
  std::vector<std::string> lines;
  while (auto line = p.NextLine(120s)) lines.push_back(*line);
  return lines;
}

inline bool hasLine(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class CommandWorld : public cli::upload::testing::UploadWorld {
 protected:
  void SetUp() override {
    UploadWorld::SetUp();
    for (auto sub : {"root", "data", "logs"}) fs::create_directories(dir / sub);
    writeModuleConfig(10);
  }
  void TearDown() override {
    if (daemonProcess) daemonProcess->Stop();
    UploadWorld::TearDown();
  }

  // The repository's module configuration with another upload retry count.
  void writeModuleConfig(int uploadRetries) {
    std::ifstream in(ZX_MODULE_CONFIG);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto at = text.find("maxRetryCounts: 10");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string("maxRetryCounts: 10").size(), fmt::format("maxRetryCounts: {}", uploadRetries));
    std::ofstream(dir / "module_config.yaml") << text;
  }

  std::vector<std::string> flags(std::uint16_t port) {
    return {"--mode",      "dev",
            "--port",      std::to_string(port),
            "--server",    fmt::format("http://127.0.0.1:{}", server->Backend().Port()),
            "--wsaddress", server->Server().URL(),
            "--dir",       dir / "root",
            "--datadir",   dir / "data",
            "--logdir",    dir / "logs"};
  }

  // The flags with a Windows daemon folder on a mapped volume: the user's root folder is named from
  // it, for the commands that show paths under that root.
  std::vector<std::string> mappedVolumeFlags(std::uint16_t port) {
    fs::create_directories(fs::path(dir / "volume") / "Zembrix");
    extraEnv = {"ZX_VOLUME_Z=" + (dir / "volume")};
    auto f = flags(port);
    *(std::find(f.begin(), f.end(), "--dir") + 1) = "Z:\\Zembrix";
    return f;
  }

  // The environment and working folder of every run of the program.
  ChildOptions programOptions(ChildOptions options = {}) const {
    options.env = {"CRYPTO_DAEMON_ADDRESS=" + crypto->base_url(), "ZX_CRASH_REPORT_ENDPOINT=" + (dir / "crash.json")};
    options.env.insert(options.env.end(), extraEnv.begin(), extraEnv.end());
    options.workingDir = dir.path();
    return options;
  }

  std::unique_ptr<ChildProcess> run(std::vector<std::string> args, ChildOptions options = {}) {
    args.insert(args.begin(), ZX_DRIVE_CLIENT_BIN);
    auto p = ChildProcess::Start(std::move(args), programOptions(std::move(options)));
    EXPECT_TRUE(p) << p.error().message();
    return p ? std::move(*p) : nullptr;
  }
  std::unique_ptr<ChildProcess> runMerged(std::vector<std::string> args) {
    ChildOptions o;
    o.mergeStderr = true;
    return run(std::move(args), o);
  }

  // Every line that the command printed (standard error merged in), after it ended as wanted.
  std::vector<std::string> outputOf(std::vector<std::string> args, int wantStatus) {
    auto p = runMerged(std::move(args));
    auto lines = allLines(*p);
    EXPECT_EQ(p->Wait(), wantStatus) << joined(lines);
    return lines;
  }

  // The real daemon on a free port: the command asks it for "/ping". Users are brought up only
  // with a daemon folder on a mapped volume, which their root folders are named from.
  std::uint16_t startDaemon(bool bringUpUsers = false) {
    daemonProcess = run(bringUpUsers ? mappedVolumeFlags(0) : flags(0));
    auto line = daemonProcess->WaitForLine("listening on 127.0.0.1:", 30s);
    EXPECT_TRUE(line) << line.error().message();
    daemonPort = line ? static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1))) : 0;
    return daemonPort;
  }

  // "upload -u <user> --localsync" and the rest: local sync on, so that the command needs
  // nothing of the daemon but its "/ping".
  std::vector<std::string> upload(const std::vector<std::string>& rest) {
    return std::vector<std::string>{"upload", "-u", kUser, "--localsync"} + rest + flags(daemonPort);
  }

  std::unique_ptr<ChildProcess> daemonProcess;
  std::uint16_t daemonPort = 0;
  // More environment for every program the test runs.
  std::vector<std::string> extraEnv;
};

}  // namespace zx::testing
