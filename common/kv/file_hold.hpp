#pragma once

// Exclusive hold of a store file by one open store: a process-wide registry by file identity
// keeps two threads of this process from opening the file at once (LMDB must never be opened
// twice in one process: closing either handle would drop the other's locks), and a lock on
// the file keeps other processes out.

#include <cstdint>
#include <string>

#include "common/error.hpp"

namespace zx::kv::detail {

class FileHold {
 public:
  // Creates the file with `mode` when missing, then waits until no other holder has it.
  // Fails at once with kErrAlreadyOpen when the calling thread holds it already.
  static Result<FileHold> Acquire(const std::string& path, unsigned mode);

  FileHold() = default;
  FileHold(FileHold&& other) noexcept;
  FileHold& operator=(FileHold&& other) noexcept;
  ~FileHold();

  void Release();
  bool held() const { return fd_ >= 0; }

 private:
  FileHold(int fd, std::uint64_t dev, std::uint64_t ino) : fd_(fd), dev_(dev), ino_(ino) {}
  int fd_ = -1;
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
};

// How many opens of this process wait for the file at the path (0 when it cannot be read).
// For tests that must see an open blocked before they go on.
int WaitingOpens(const std::string& path);

}  // namespace zx::kv::detail
