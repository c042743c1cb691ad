#include "provider/kernel32/heap.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/fs/errors.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/heap.hpp"

namespace zx::skyfold::kernel32 {
namespace {

namespace win32 = platform::win32;

TEST(Heap, MallocGivesZeroFilledBlocksThatFreeReleases) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{175}, std::size_t{1} << 20}) {
    auto block = Malloc(size);
    ASSERT_TRUE(block.has_value()) << block.error().message();
    ASSERT_NE(*block, nullptr);
    auto* bytes = static_cast<unsigned char*>(*block);
    EXPECT_TRUE(std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; })) << size;
    std::memset(bytes, 0xAB, size);
    EXPECT_TRUE(Free(*block).has_value());
  }
}

TEST(Heap, WithoutTheProcessHeapTheProcessEnds) {
  // The heap handle is taken once, before the first block: the child must be a fresh run of
  // this test alone, not a copy of a process whose earlier tests took the handle already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        win32::testing::FailNextHeapCall(win32::ERROR_NOT_ENOUGH_MEMORY);
        (void)Malloc(1);
      },
      ::testing::ExitedWithCode(1), "\\[kernel32\\] Failed to get process heap - cannot continue");
}

TEST(Heap, FreeOfNullCallsNothingAndAFailedAllocationNamesHeapFlagsAndSize) {
  ASSERT_TRUE(Free(*Malloc(1)).has_value());  // the heap handle is taken
  win32::testing::FailNextHeapCall(win32::ERROR_NOT_ENOUGH_MEMORY);
  // Free(null) must not consume the failure meant for the next heap call.
  EXPECT_TRUE(Free(nullptr).has_value());
  auto block = Malloc(4096);
  ASSERT_FALSE(block.has_value());
  const std::string& text = block.error().message();
  EXPECT_TRUE(text.starts_with("HeapAlloc failed: heap=0x")) << text;
  EXPECT_NE(text.find(", flags=0x8, size=4096: "), std::string::npos) << text;
  EXPECT_EQ(platform::fs::SystemCode(block.error()), win32::ERROR_NOT_ENOUGH_MEMORY);
}

TEST(Heap, AFailedFreeNamesThePointerAndLeavesTheBlockToFreeAgain) {
  auto block = Malloc(32);
  ASSERT_TRUE(block.has_value());
  win32::testing::FailNextHeapCall(win32::ERROR_INVALID_HANDLE);
  auto freed = Free(*block);
  ASSERT_FALSE(freed.has_value());
  EXPECT_NE(freed.error().message().find(
                fmt::format(", flags=0x0, ptr=0x{:x}: ", reinterpret_cast<std::uintptr_t>(*block))),
            std::string::npos)
      << freed.error().message();
  EXPECT_TRUE(freed.error().message().starts_with("HeapFree failed: heap=0x"));
  EXPECT_TRUE(Free(*block).has_value());
}

}  // namespace
}  // namespace zx::skyfold::kernel32
