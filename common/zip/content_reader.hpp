#pragma once

// A file's content as an archive stores it: a gzip or bzip2 stream decompressed while it is
// read, any other file as it stands.

#include <cstddef>
#include <memory>
#include <span>

#include "common/error.hpp"

namespace zx::zip {

class ContentReader {
 public:
  virtual ~ContentReader() = default;
  // Up to buf.size() bytes; 0 at the end.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
};

enum class Compression { kNone, kGzip, kBzip2 };

// Reads fd and does not close it. A compressed stream's header is read here: a file that does
// not begin as one fails.
Result<std::unique_ptr<ContentReader>> OpenContent(int fd, Compression compression);

}  // namespace zx::zip
