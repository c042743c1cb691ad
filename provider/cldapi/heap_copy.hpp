#pragma once

// Process-heap copies of what the platform is handed: zero-filled blocks with a fixed address,
// freed by the operation that took them when it returns, on every path. A failed free is only
// logged; it never changes the operation's result.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "platform/win32/types.hpp"

namespace zx::skyfold::cldapi {

using platform::win32::WCHAR;

// "failed to copy <name> to memory block. bytesCopied: <copied>, <lenName>: <length>"
zx::Status CopyFailure(std::string_view name, std::size_t copied, std::string_view lenName, std::size_t length);

// Copies the smaller of the two lengths; a source that did not fit fails naming the count copied
// and the source's length.
template <class T>
zx::Status CopyIntoBlock(std::span<T> dst, std::span<const T> src, std::string_view name, std::string_view lenName) {
  const std::size_t copied = std::min(dst.size(), src.size());
  if (copied > 0) std::memcpy(dst.data(), src.data(), copied * sizeof(T));
  if (copied < src.size()) return CopyFailure(name, copied, lenName, src.size());
  return {};
}

class HeapBlock {
 public:
  // A block of `bytes` whose failed free is logged on `log` as `freeFailure`.
  static zx::Result<HeapBlock> Take(std::size_t bytes, zx::log::Entry log, std::string_view freeFailure);

  HeapBlock(HeapBlock&& other) noexcept;
  HeapBlock& operator=(HeapBlock&&) = delete;
  HeapBlock(const HeapBlock&) = delete;
  ~HeapBlock();

  void* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<WCHAR> units() const { return {static_cast<WCHAR*>(data_), size_ / sizeof(WCHAR)}; }
  std::span<std::uint8_t> bytes() const { return {static_cast<std::uint8_t*>(data_), size_}; }

 private:
  HeapBlock(void* data, std::size_t size, zx::log::Entry log, std::string_view freeFailure)
      : data_(data), size_(size), log_(std::move(log)), freeFailure_(freeFailure) {}
  void* data_;
  std::size_t size_;
  zx::log::Entry log_;
  std::string_view freeFailure_;
};

inline constexpr std::string_view kFreeFailed = "[CfApi] Failed to free memory";
inline constexpr std::string_view kFreePathFailed = "[CfApi] Failed to free path slice memory";

// Copies as many units as fit; fails when the source (with its NUL) did not fit.
zx::Status CopyNameToHeap(std::span<WCHAR> dst, std::u16string_view src);

// The path as NUL-terminated UTF-16 in a block of its own.
zx::Result<HeapBlock> PathToHeap(std::string_view path, zx::log::Entry log = {});

// The five sources of a registration into their blocks: the sync-root path, the provider name
// and version (UTF-16 with their NULs), the sync-root identity and the file identity.
zx::Status CopyToHeapForSyncRootRegistration(std::span<WCHAR> dst1, std::u16string_view src1,
                                             std::span<WCHAR> dst2, std::u16string_view src2,
                                             std::span<WCHAR> dst3, std::u16string_view src3,
                                             std::span<std::uint8_t> dst4, std::span<const std::uint8_t> src4,
                                             std::span<std::uint8_t> dst5, std::span<const std::uint8_t> src5);

// The text as UTF-16 with its terminating NUL; none when it is not UTF-8.
std::optional<std::u16string> WithNul(std::string_view text);

}  // namespace zx::skyfold::cldapi
