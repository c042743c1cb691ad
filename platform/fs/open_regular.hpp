#pragma once

// Opening a file whose bytes are copied out for someone else (a support archive, a log
// download): the open follows no symbolic link and crosses no mount point anywhere below the
// volume's root, so what a user links into a log folder is refused like any other file that is
// not a regular one, never read in its target's place. A pipe is refused without waiting.

#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "platform/fs/fs.hpp"

namespace zx::platform::fs {

// A folder, link, pipe or device where a regular file was to be opened, or a link or mount
// point on the way to it.
inline constexpr ErrorKind kNotRegularFile{"File is not a regular file"};

struct RegularFile {
  File file;
  std::int64_t mtime_ns = 0;
  // The file's names (hard links): one that has several may live elsewhere too.
  std::uint64_t links = 1;
};

// Opened for reading in blocking mode; a missing file fails with its path error.
Result<RegularFile> OpenRegularFile(std::string_view path);

}  // namespace zx::platform::fs
