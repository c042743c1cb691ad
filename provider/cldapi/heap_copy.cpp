#include "provider/cldapi/heap_copy.hpp"


#include <fmt/format.h>

#include "platform/win32/wide.hpp"
#include "provider/kernel32/heap.hpp"

namespace zx::skyfold::cldapi {
namespace {

std::span<const WCHAR> Units(std::u16string_view s) { return {s.data(), s.size()}; }

}  // namespace

zx::Status CopyFailure(std::string_view name, std::size_t copied, std::string_view lenName, std::size_t length) {
  return zx::fail(
      fmt::format("failed to copy {} to memory block. bytesCopied: {}, {}: {}", name, copied, lenName, length));
}

zx::Result<HeapBlock> HeapBlock::Take(std::size_t bytes, zx::log::Entry log, std::string_view freeFailure) {
  auto p = kernel32::Malloc(bytes);
  if (!p) return zx::fail(p.error());
  return HeapBlock(*p, bytes, std::move(log), freeFailure);
}

HeapBlock::HeapBlock(HeapBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(other.size_),
      log_(std::move(other.log_)),
      freeFailure_(other.freeFailure_) {}

HeapBlock::~HeapBlock() {
  if (data_ == nullptr) return;
  if (auto freed = kernel32::Free(data_); !freed) log_.WithError(freed.error()).Error(freeFailure_);
}

zx::Status CopyNameToHeap(std::span<WCHAR> dst, std::u16string_view src) {
  return CopyIntoBlock(dst, Units(src), "src1", "len(src)");
}

std::optional<std::u16string> WithNul(std::string_view text) {
  auto wide = platform::win32::ToWide(text);
  if (!wide) return std::nullopt;
  wide->push_back(u'\0');
  return wide;
}

zx::Result<HeapBlock> PathToHeap(std::string_view path, zx::log::Entry log) {
  auto wide = WithNul(path);
  if (!wide) return zx::fail("failed to convert baseDirPath to UTF16");
  auto block = HeapBlock::Take(wide->size() * sizeof(WCHAR), std::move(log), kFreePathFailed);
  if (!block) return zx::fail(block.error().wrap("failed to allocate memory for path slice"));
  if (auto copied = CopyNameToHeap(block->units(), *wide); !copied) return zx::fail(copied.error());
  return block;
}

zx::Status CopyToHeapForSyncRootRegistration(std::span<WCHAR> dst1, std::u16string_view src1,
                                             std::span<WCHAR> dst2, std::u16string_view src2,
                                             std::span<WCHAR> dst3, std::u16string_view src3,
                                             std::span<std::uint8_t> dst4, std::span<const std::uint8_t> src4,
                                             std::span<std::uint8_t> dst5, std::span<const std::uint8_t> src5) {
  if (auto st = CopyIntoBlock(dst1, Units(src1), "src1", "len(src1)"); !st) return st;
  if (auto st = CopyIntoBlock(dst2, Units(src2), "src2", "len(src2)"); !st) return st;
  if (auto st = CopyIntoBlock(dst3, Units(src3), "src3", "len(src3)"); !st) return st;
  if (auto st = CopyIntoBlock(dst4, src4, "src4", "len(src4)"); !st) return st;
  return CopyIntoBlock(dst5, src5, "src5", "len(src5)");
}

}  // namespace zx::skyfold::cldapi
