/*
 * Checks that a resolved address stays in its slot, and that a missing procedure or library ends
 * the process with exit code 1.
 */
#include "provider/kernel32/system_dll.hpp"

#include <gtest/gtest.h>

#include "platform/win32/file.hpp"
#include "platform/win32/testing.hpp"

namespace zx::skyfold::kernel32 {
namespace {

namespace win32 = platform::win32;

TEST(SystemDLL, AProcedureIsResolvedOnceAndAMissingOneEndsTheProcess) {
  ProcSlot slot{0};
  auto create = Proc<decltype(win32::CreateFileW)>(slot, libKernel32(), "CreateFileW");
  EXPECT_EQ(create, &win32::CreateFileW);
  EXPECT_EQ(slot.load(), reinterpret_cast<std::uintptr_t>(&win32::CreateFileW));
  // The slot keeps its address: the library is not asked again.
  win32::testing::HideExport(u"kernel32.dll", "CreateFileW");
  EXPECT_EQ(Proc<decltype(win32::CreateFileW)>(slot, libKernel32(), "CreateFileW"), &win32::CreateFileW);
  // Hiding an export outlasts the lookup above, so it is undone before the next ones.
  win32::testing::ShowAllExports();

  // The block runs in a child process, so its fatal exit does not end the test run.
  EXPECT_EXIT(
      {
        ProcSlot missing{0};
        (void)getProcAddr(missing, libKernel32(), "NoSuchProcedure");
      },
      ::testing::ExitedWithCode(1), "Failed to find NoSuchProcedure procedure in kernel32.dll");
  // The load fails first, so the name Run is never looked up.
  EXPECT_EXIT(
      {
        LazySystemDLL planted(u"planted.dll");
        ProcSlot any{0};
        (void)getProcAddr(any, planted, "Run");
      },
      ::testing::ExitedWithCode(1), "Failed to load planted.dll");
}

}  // namespace
}  // namespace zx::skyfold::kernel32
