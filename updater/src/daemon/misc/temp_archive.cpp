#include "updater/src/daemon/misc/temp_archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <stdlib.h>

namespace zx::updater::daemon::misc {
namespace {

Error Errno(std::string_view what) {
  return Error(std::string(what) + ": " + std::error_code(errno, std::generic_category()).message());
}

}  // namespace

Result<context::ArchiveFile> write_temp_archive(std::string_view bytes) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(Error("no temporary folder: " + ec.message()));
  // mkostemp fills the six characters at random and creates the file exclusively, owner-only.
  std::string path = (folder / ".tmpXXXXXX").string();
  context::ArchiveFile file(::mkostemp(path.data(), O_CLOEXEC));
  if (file.fd() < 0) return fail(Errno("failed to create temporary archive file"));
  ::unlink(path.c_str());
  while (!bytes.empty()) {
    ssize_t n = ::write(file.fd(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Errno("failed to write temporary archive file"));
    if (n == 0) return fail(Error("failed to write temporary archive file: nothing written"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::lseek(file.fd(), 0, SEEK_SET) != 0) return fail(Errno("failed to rewind temporary archive file"));
  return file;
}

}  // namespace zx::updater::daemon::misc
