#pragma once

// The temporary file of a download, into which the download's workers place the plaintext of
// their blocks at the blocks' byte positions, side by side and in whatever order blocks finish.
//
// Positional writes to one file take the file's lock in the kernel for the whole copy, so ten
// workers writing blocks queue behind each other. Where the file's room can be taken up front,
// the file is mapped instead and each worker copies into its block's own part of the mapping;
// where it cannot (a file system without fallocate, too little space), blocks are written as
// they come.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/error.hpp"

namespace zx::csclient {

class BlockFile {
 public:
  // fd stays the caller's and must outlive the BlockFile. expectedSize is the file's size if
  // its last block is as large as it can be.
  BlockFile(int fd, std::int64_t expectedSize);
  ~BlockFile();
  BlockFile(const BlockFile&) = delete;
  BlockFile& operator=(const BlockFile&) = delete;

  // Safe from several threads at once for parts that do not overlap.
  Status Place(std::int64_t position, std::string_view bytes);
  // Ends the file after its last byte, once every block is placed.
  Status Finish(std::int64_t size);

 private:
  int fd_;
  char* map_ = nullptr;
  std::size_t mapped_ = 0;
};

}  // namespace zx::csclient
