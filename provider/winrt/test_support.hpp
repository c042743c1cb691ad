#pragma once

// For the projection's tests: a temporary machine with its state folder, the Windows Runtime
// initialised on the test's thread, and the runtime's counters, which every test leaves at zero.

#include <gtest/gtest.h>

#include "platform/com/com.hpp"
#include "platform/win32/heap.hpp"
#include "platform/win32/testing.hpp"
#include "platform/winrt/testing.hpp"
#include "provider/winrt/base.hpp"

namespace zx::skyfold::winrt::testing {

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
