#include "platform/fs/access_gate.hpp"

#include <atomic>

#include "platform/fs/paths.hpp"

namespace zx::platform::fs {
namespace {

std::atomic<AccessGate> g_access_gate{nullptr};

}  // namespace

void SetAccessGate(AccessGate gate) { g_access_gate.store(gate); }

bool HasAccessGate() { return g_access_gate.load() != nullptr; }

bool MayAccess(const std::string& native, std::uint32_t rights) {
  AccessGate gate = g_access_gate.load();
  return gate == nullptr || rights == 0 || gate(native, rights);
}

bool MayOpen(const std::string& native, std::uint32_t rights) {
  if (MayAccess(native, rights)) return true;
  if ((rights & kAccessDelete) == 0) return false;
  return MayAccess(native, rights & ~kAccessDelete) && MayAccess(Dir(native), kAccessDeleteChild);
}

bool MayAdd(const std::string& native, bool is_dir) {
  return MayAccess(Dir(native), is_dir ? kAccessAppendData : kAccessWriteData);
}

bool MayDelete(const std::string& native) { return MayOpen(native, kAccessDelete); }

}  // namespace zx::platform::fs
