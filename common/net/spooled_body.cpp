#include "common/net/spooled_body.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/mman.h>
#include <unistd.h>

namespace zx::net {
namespace {

Error os_error(std::string_view what) {
  return Error(std::string(what) + ": " + std::strerror(errno));
}

// O_TMPFILE gives a file without a name; where the file system cannot, a named one is made
// owner-only and unlinked at once.
int open_unnamed(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOENT)) return fd;
  std::string path = (std::filesystem::path(dir) / "zx-body-XXXXXX").string();
  fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

}  // namespace

Result<std::unique_ptr<SpooledBody>> SpooledBody::Create(const std::string& dir) {
  std::error_code ec;
  std::string where = dir.empty() ? std::filesystem::temp_directory_path(ec).string() : dir;
  if (ec) return fail("request body spool: no temporary folder: " + ec.message());
  std::unique_ptr<SpooledBody> body(new SpooledBody());
  body->fd_ = open_unnamed(where);
  if (body->fd_ < 0) return fail(os_error("request body spool: open in " + where));
  return body;
}

SpooledBody::~SpooledBody() {
  if (map_ != nullptr) ::munmap(map_, size_);
  if (fd_ >= 0) ::close(fd_);
}

Status SpooledBody::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("request body spool: write"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::size_t>(n);
  }
  return {};
}

Status SpooledBody::Finish() {
  if (size_ == 0 || map_ != nullptr) return {};
  void* m = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
  if (m == MAP_FAILED) return fail(os_error("request body spool: map"));
  map_ = m;
  return {};
}

std::string_view SpooledBody::bytes() const {
  if (map_ == nullptr) return {};
  return {static_cast<const char*>(map_), size_};
}

}  // namespace zx::net
