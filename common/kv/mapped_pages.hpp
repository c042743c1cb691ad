#pragma once

// The part of the address space where this process maps a store's file, and letting go of the
// pages mapped there. The store's map is shared and read-only: a page let go of loses nothing,
// and the next read of it maps it again from the page cache.

#include <cstddef>

namespace zx::kv::detail {

struct MappedRange {
  void* addr = nullptr;
  std::size_t size = 0;
};

// From the first to the last mapping of the file open on `fd`; empty when the file is not mapped.
MappedRange FindMapping(int fd);
// Drops the range's pages from the process's memory.
void ReleasePages(const MappedRange& range);

}  // namespace zx::kv::detail
