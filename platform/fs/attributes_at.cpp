#include "platform/fs/attributes_at.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace zx::platform::fs {
namespace {

// The folder-relative call came with Linux 6.13; the C library here does not name it yet. Its
// number is the same on every architecture.
#ifndef SYS_getxattrat
constexpr long SYS_getxattrat = 464;
#endif

struct xattrArgs {
  std::uint64_t value;
  std::uint32_t size;
  std::uint32_t flags;
};

std::atomic<bool> g_at_calls{true};

// The folder-relative call's result, or nothing where the kernel lacks it. A system-call filter
// that does not know the call (a container's) refuses it with EPERM, which the attribute calls
// themselves never give.
bool Unsupported(ssize_t n) {
  if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return false;
  g_at_calls.store(false, std::memory_order_relaxed);
  return true;
}

}  // namespace

ssize_t GetAttributeAt(int dirfd, const std::string& folder, const std::string& name, const char* attribute,
                       void* value, std::size_t size) {
  if (g_at_calls.load(std::memory_order_relaxed)) {
    xattrArgs args{reinterpret_cast<std::uintptr_t>(value), static_cast<std::uint32_t>(size), 0};
    auto n = static_cast<ssize_t>(
        ::syscall(SYS_getxattrat, dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW, attribute, &args, sizeof args));
    if (!Unsupported(n)) return n;
  }
  return ::lgetxattr((folder + "/" + name).c_str(), attribute, value, size);
}

namespace testing {
void UseWholePaths(bool whole) { g_at_calls.store(!whole); }
}  // namespace testing

}  // namespace zx::platform::fs
