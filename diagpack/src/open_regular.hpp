#pragma once

// Opening a file to copy into the archive. The collector runs elevated over every user's
// folders, so the open follows no symbolic link and crosses no mount point anywhere below the
// volume's root: what a user links into a log folder is refused like any other file that is not
// a regular one, never read in its target's place.

#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "platform/fs/fs.hpp"

namespace zx::diagpack {

struct RegularFile {
  platform::fs::File file;
  std::int64_t mtime_ns = 0;
};

Result<RegularFile> OpenRegularFile(std::string_view path);

}  // namespace zx::diagpack
