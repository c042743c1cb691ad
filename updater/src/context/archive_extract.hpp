#pragma once

// Unpacking a package archive (gzip-compressed tar) into a folder of its own. Only folders,
// regular files and links are written, never outside the folder, and no owner is taken over.

#include <filesystem>
#include <set>
#include <string>

#include "common/error.hpp"

namespace zx::updater::context {

struct ExtractedArchive {
  // The regular files written, as paths relative to the folder with "/" between elements.
  std::set<std::string> regular_files;
};

// Reads the archive from the descriptor's current position. An entry that would land outside
// the folder, or that is a device, a pipe or a socket, is skipped with a warning; an archive
// that is not gzip-compressed tar, or that breaks off, is an error.
Result<ExtractedArchive> extract_tar_gz(int fd, const std::filesystem::path& into);

}  // namespace zx::updater::context
