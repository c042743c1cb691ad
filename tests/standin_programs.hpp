#pragma once

// For the end-to-end tests: the crypto-service and collection-server stand-ins started as
// programs on free loopback ports, sharing one world file of users and keys.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/child_process.hpp"
#include "standins/crypto_service/process.hpp"
#include "standins/crypto_service/world.hpp"

namespace zx::testing {

inline std::uint16_t PortOfLine(const std::string& line) {
  return static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
}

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
};

}  // namespace zx::testing
