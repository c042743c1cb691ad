#include "common/kv/mapped_pages.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace zx::kv::detail {

MappedRange FindMapping(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  std::ifstream maps("/proc/self/maps");
  std::uintptr_t first = 0, last = 0;
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long lo = 0, hi = 0, offset = 0, inode = 0;
    unsigned major = 0, minor = 0;
    char perms[8];
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %x:%x %lu", &lo, &hi, perms, &offset, &major, &minor, &inode) != 7)
      continue;
    if (inode != st.st_ino || makedev(major, minor) != st.st_dev) continue;
    first = first == 0 ? lo : std::min<std::uintptr_t>(first, lo);
    last = std::max<std::uintptr_t>(last, hi);
  }
  if (first == 0) return {};
  return {reinterpret_cast<void*>(first), last - first};
}

void ReleasePages(const MappedRange& range) {
  if (range.addr != nullptr) (void)::madvise(range.addr, range.size, MADV_DONTNEED);
}

}  // namespace zx::kv::detail
