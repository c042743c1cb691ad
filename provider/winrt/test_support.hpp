#pragma once

// For the projection's tests: a temporary machine with its state folder, the Windows Runtime
// initialised on the test's thread, and the runtime's counters, which every test leaves at zero.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/child_process.hpp"

#include "platform/com/com.hpp"
#include "platform/win32/heap.hpp"
#include "platform/win32/testing.hpp"
#include "platform/winrt/testing.hpp"
#include "provider/winrt/base.hpp"

namespace zx::skyfold::winrt::testing {

// Runs a program of the test world to its end: its exit code and its output, one line each.
inline std::pair<int, std::string> RunToEnd(const std::vector<std::string>& args) {
  auto child = ChildProcess::Start(args);
  EXPECT_TRUE(child);
  if (!child) return {-1, ""};
  std::string out;
  while (auto line = (*child)->NextLine(std::chrono::seconds(30))) out += *line + "\n";
  return {(*child)->Wait(), out};
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(roInitialize(RO_INIT_MULTITHREADED), 0); }

  void TearDown() override {
    platform::winrt::testing::ClearCompletionScript();
    ASSERT_TRUE(platform::winrt::testing::WaitForCompletions());
    coUninitialize();
    EXPECT_EQ(platform::winrt::testing::LiveObjects(), 0);
    EXPECT_EQ(platform::winrt::testing::LiveStrings(), 0);
    EXPECT_EQ(platform::com::testing::LiveTaskMemBlocks(), 0);
    EXPECT_EQ(platform::win32::testing::LiveHeapBlocks(), 0);
  }

  platform::win32::testing::TempWindows windows_;
};

}  // namespace zx::skyfold::winrt::testing
