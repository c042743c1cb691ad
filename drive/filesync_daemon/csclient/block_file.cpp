#include "drive/filesync_daemon/csclient/block_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zx::csclient {

BlockFile::BlockFile(int fd, std::int64_t expectedSize) : fd_(fd) {
  if (expectedSize <= 0) return;
  // With its room allocated, a write through the mapping never meets a full disk, which would
  // end the process with SIGBUS instead of failing the download.
  if (::fallocate(fd, 0, 0, expectedSize) != 0) return;
  void* m = ::mmap(nullptr, static_cast<std::size_t>(expectedSize), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) return;
  map_ = static_cast<char*>(m);
  mapped_ = static_cast<std::size_t>(expectedSize);
  // Mapped page by page, a block costs a fault for every 4 KiB; in huge pages, where the
  // system has them, one for the whole 2 MiB. Only advice: without it the writes still land.
  (void)::madvise(map_, mapped_, MADV_HUGEPAGE);
}

BlockFile::~BlockFile() {
  if (map_ != nullptr) ::munmap(map_, mapped_);
}

Status BlockFile::Place(std::int64_t position, std::string_view bytes) {
  if (map_ != nullptr) {
    if (position < 0 || static_cast<std::size_t>(position) > mapped_ ||
        bytes.size() > mapped_ - static_cast<std::size_t>(position))
      return fail(fmt::format("{} bytes at {} lie past the file's {} bytes", bytes.size(), position, mapped_));
    std::memcpy(map_ + position, bytes.data(), bytes.size());
    return {};
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto w = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, position + static_cast<off_t>(done));
    if (w < 0) return fail(std::strerror(errno));
    done += static_cast<std::size_t>(w);
  }
  return {};
}

Status BlockFile::Finish(std::int64_t size) {
  if (map_ != nullptr) {
    ::munmap(map_, mapped_);
    map_ = nullptr;
  }
  if (::ftruncate(fd_, size) != 0) return fail(fmt::format("truncate to {} bytes: {}", size, std::strerror(errno)));
  return {};
}

}  // namespace zx::csclient
