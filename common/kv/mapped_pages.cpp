#include "common/kv/mapped_pages.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace zx::kv::detail {

std::vector<MappedRange> FindMappings(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  std::vector<MappedRange> found;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long lo = 0, hi = 0, offset = 0, inode = 0;
    unsigned major = 0, minor = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %x:%x %lu", &lo, &hi, perms, &offset, &major, &minor, &inode) != 7)
      continue;
    // Only a shared mapping gives its pages back to the file unchanged; a private one would lose its copies.
    if (inode != st.st_ino || makedev(major, minor) != st.st_dev || perms[3] != 's') continue;
    found.push_back({reinterpret_cast<void*>(lo), hi - lo});
  }
  return found;
}

void ReleasePages(const std::vector<MappedRange>& ranges) {
  for (const auto& r : ranges) (void)::madvise(r.addr, r.size, MADV_DONTNEED);
}

}  // namespace zx::kv::detail
