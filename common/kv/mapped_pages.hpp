#pragma once

// Where this process maps a store's file, and letting go of the pages mapped there. The store's
// map is shared: a page let go of loses nothing, and the next read of it maps it again from the
// page cache.

#include <cstddef>
#include <vector>

namespace zx::kv::detail {

struct MappedRange {
  void* addr = nullptr;
  std::size_t size = 0;
};

// The shared mappings of the file open on `fd`; none when the file is not mapped.
std::vector<MappedRange> FindMappings(int fd);
// Drops the ranges' pages from the process's memory.
void ReleasePages(const std::vector<MappedRange>& ranges);

}  // namespace zx::kv::detail
