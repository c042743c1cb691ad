#include "updater/src/context/store_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "updater/src/context/os_text.hpp"

namespace zx::updater::context {
namespace {

std::function<Status(const std::filesystem::path&)>& before_rename_hook() {
  static std::function<Status(const std::filesystem::path&)> hook;
  return hook;
}

Error os_error(int err) { return Error(os_text(err)); }

// Writes all of content to fd and flushes it to the disk.
Status write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(os_error(errno));
  return {};
}

}  // namespace

Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) return std::optional<std::string>();
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("failed to read {}: {}", path.string(), os_text(errno)));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(fmt::format("failed to read {}: {}", path.string(), os_text(errno)));
  if (!utf8::Valid(text)) return fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text));
}

Status replace_store_file(const std::filesystem::path& path, std::string_view content) {
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail(os_error(errno));
  // The replacement keeps the old file's access mode; a new file gets the usual one.
  struct stat old {};
  ::fchmod(fd, ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644);
  Status written = write_all(fd, content);
  if (::close(fd) != 0 && written) written = fail(os_error(errno));
  if (written && before_rename_hook()) written = before_rename_hook()(temp);
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = fail(os_error(errno));
  if (!written) ::unlink(temp.c_str());
  return written;
}

namespace testing {
void set_before_rename_hook(std::function<Status(const std::filesystem::path&)> hook) {
  before_rename_hook() = std::move(hook);
}
}  // namespace testing

}  // namespace zx::updater::context
