#pragma once

// For the tool's tests: what its messages were and a registry of the test's own.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_dir.hpp"
#include "platform/registry/testing.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {

// The messages written to standard error since CaptureStderr. The test binary's processes run
// side by side and share one log beside it, which each opens for itself alone, as the tool
// does: the log's own complaints about that are left out.
inline std::string CapturedMessages() {
  std::string captured = ::testing::internal::GetCapturedStderr(), messages;
  std::size_t at = 0;
  while (at < captured.size()) {
    auto end = captured.find('\n', at);
    std::string line = captured.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    at = end == std::string::npos ? captured.size() : end + 1;
    bool complaint = line.starts_with("Failed to open log file: ") || line.starts_with("Last Error: ") ||
                     line == "Not writing to log!\n";
    if (!complaint) messages += line;
  }
  return messages;
}

// A registry of the test's own that regtool and other processes share.
class RegistryFixture : public ::testing::Test {
 protected:
  static std::string Regtool(std::vector<std::string> args) {
    args.insert(args.begin(), ZX_REGTOOL);
    return platform::registry::testing::RunTool(args);
  }

  platform::registry::testing::TestRegistry registry_;
  const testing::TestDir& dir_ = registry_.dir();
};

}  // namespace zx::zxprofiler::windows_outlook_profiler
