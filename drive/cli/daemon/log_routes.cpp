// "/log/stacktrace": a dump of every thread's stack into the daemon's log folder, which the
// diagnostics collector and the command line ask for.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "common/thread_stacks.hpp"
#include "drive/cli/daemon/routes.hpp"
#include "drive/filesync_daemon/util/config.hpp"

namespace zx::daemon {
namespace {

constexpr std::size_t kStackDumpLimit = 1024 * 1024;

// Owner-only: the stacks name the paths and users the daemon is working on.
Status writePrivateFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  // A file left by an earlier dump keeps its mode through O_CREAT: set it again.
  ::fchmod(fd, 0600);
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = fail(fmt::format("write {}: {}", path, std::strerror(errno)));
      ::close(fd);
      return err;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(fmt::format("close {}: {}", path, std::strerror(errno)));
  return {};
}

}  // namespace

HandlerResult logStacktrace(Request&, Env& env) {
  std::string stacks = AllThreadStacks();
  if (stacks.size() > kStackDumpLimit) stacks.resize(kStackDumpLimit);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto path = fmt::format("{}/filesync_stacktrace_{}.log", env.Config().LogDir(), seconds.count());
  if (auto st = writePrivateFile(path, stacks); !st) return std::unexpected(st.error());
  return textResponse{"OK"};
}

}  // namespace zx::daemon
