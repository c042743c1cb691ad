#include "drive/filesync_daemon/watcher/anchored.hpp"

#include <array>

#include "drive/filesync_daemon/osutil/osutil.hpp"

namespace zx::watcher {

Result<HashAndAnchor> GetHashAndCheckIfFileAnchored(platform::fs::File& file) {
  std::array<char, kDataAnchorMarker.size()> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    auto n = file.ReadAt(std::span<char>(head.data() + got, head.size() - got), static_cast<std::int64_t>(got));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  HashAndAnchor out;
  if (std::string_view(head.data(), got) == kDataAnchorMarker) {
    out.Anchored = true;
  } else {
    std::int64_t off = 0;
    auto hash = osutil::OSFileHash([&](std::span<char> buf) -> Result<std::size_t> {
      auto n = file.ReadAt(buf, off);
      if (n) off += static_cast<std::int64_t>(*n);
      return n;
    });
    if (!hash) return fail(hash.error());
    out.Hash = std::move(*hash);
  }
  if (auto s = file.Seek(0); !s) return fail(s.error());
  return out;
}

}  // namespace zx::watcher
