#pragma once

// A file's content as the archive stores it: gzip and bzip2 files decompressed while they are
// read, any other file as it stands.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace zx::diagpack {

class ContentReader {
 public:
  virtual ~ContentReader() = default;
  // Up to buf.size() bytes; 0 at the end.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

// Chooses the decoder by the path's name (".gz" at the end, exact case; else ".bz2" anywhere in
// the base name). The reader reads fd and does not close it.
Result<std::unique_ptr<ContentReader>> openDecoded(int fd, std::string_view path);

}  // namespace zx::diagpack
