#pragma once

// For tests: a registry of the test's own in a file that other processes (regtool, programs
// under test) share, with an administrator's rights unless the test takes them away.

#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/child_process.hpp"
#include "common/test_dir.hpp"

namespace zx::platform::registry::testing {

class TestRegistry {
 public:
  TestRegistry() {
    ::setenv("ZX_REGISTRY_FILE", (dir_ / "registry.json").c_str(), 1);
    ::setenv("ZX_ADMIN", "1", 1);
  }
  ~TestRegistry() {
    ::unsetenv("ZX_REGISTRY_FILE");
    ::unsetenv("ZX_ADMIN");
  }
  TestRegistry(const TestRegistry&) = delete;
  TestRegistry& operator=(const TestRegistry&) = delete;

  const zx::testing::TestDir& dir() const { return dir_; }

 private:
  zx::testing::TestDir dir_{"registry"};
};

// The program's standard output; the test fails unless it ends with status 0.
inline std::string RunTool(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
  using namespace std::chrono_literals;
  auto child = ChildProcess::Start(argv, {.env = env});
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return "";
  std::string out;
  while (auto line = (*child)->NextLine(10s)) out += *line + "\n";
  EXPECT_EQ((*child)->Wait(), 0) << out;
  return out;
}

}  // namespace zx::platform::registry::testing
