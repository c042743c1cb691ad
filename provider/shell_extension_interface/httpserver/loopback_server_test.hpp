#pragma once

// A dev-mode loopback server on a free port with the test's own map of users.

#include <stdlib.h>

#include <memory>

#include <gtest/gtest.h>

#include "provider/shell_extension_interface/httpserver/server.hpp"

namespace zx::skyfold::httpserver::testing {

class LoopbackServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SKYFOLD_PORT", "0", 1);
    auto running = RunHTTPServer("dev", users);
    ::unsetenv("SKYFOLD_PORT");
    ASSERT_TRUE(running) << running.error().message();
    server = std::move(*running);
    port = server->Port();
    ASSERT_NE(port, 0);
  }

  UserContextMap users;
  std::unique_ptr<Server> server;
  std::uint16_t port = 0;
};

}  // namespace zx::skyfold::httpserver::testing
