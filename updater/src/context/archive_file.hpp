#pragma once

// An open archive handed from whoever obtained it to the installer, which owns it from then on
// and closes it on every path.

#include <unistd.h>

#include <utility>

namespace zx::updater::context {

class ArchiveFile {
 public:
  ArchiveFile() = default;
  explicit ArchiveFile(int fd) : fd_(fd) {}
  ~ArchiveFile() { close(); }
  ArchiveFile(ArchiveFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ArchiveFile& operator=(ArchiveFile&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

}  // namespace zx::updater::context
