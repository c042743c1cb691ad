#include "platform/fs/access_gate.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "platform/fs/paths.hpp"

namespace zx::platform::fs {
namespace {

std::atomic<AccessGate> g_access_gate{nullptr};

}  // namespace

void SetAccessGate(AccessGate gate) { g_access_gate.store(gate); }

bool HasAccessGate() { return g_access_gate.load() != nullptr; }

namespace {

bool MayAccessItem(const std::string& native, int fd, std::uint32_t rights) {
  AccessGate gate = g_access_gate.load();
  return gate == nullptr || rights == 0 || gate(native, fd, rights);
}

bool MayOpenItem(const std::string& native, int fd, std::uint32_t rights) {
  if (MayAccessItem(native, fd, rights)) return true;
  if ((rights & kAccessDelete) == 0) return false;
  return MayAccessItem(native, fd, rights & ~kAccessDelete) && MayAccess(Dir(native), kAccessDeleteChild);
}

}  // namespace

bool MayAccess(const std::string& native, std::uint32_t rights) { return MayAccessItem(native, -1, rights); }

bool MayOpen(const std::string& native, std::uint32_t rights) { return MayOpenItem(native, -1, rights); }

bool MayOpenOpened(int fd, const std::string& native, std::uint32_t rights) { return MayOpenItem(native, fd, rights); }

bool MayAdd(const std::string& native, bool is_dir) {
  return MayAccess(Dir(native), is_dir ? kAccessAppendData : kAccessWriteData);
}

bool MayDelete(const std::string& native) { return MayOpen(native, kAccessDelete); }

std::optional<std::string> FirstUndeletable(const std::string& native) {
  if (!HasAccessGate()) return std::nullopt;
  struct stat st {};
  if (::lstat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(native, ec)) {
      if (auto denied = FirstUndeletable(entry.path().string())) return denied;
    }
  }
  if (!MayDelete(native)) return native;
  return std::nullopt;
}

}  // namespace zx::platform::fs
