#include "platform/com/runtime_strings.hpp"

#include <atomic>

namespace zx::platform::com {
namespace {

std::atomic<const RuntimeStrings*> installed{nullptr};

}  // namespace

void InstallRuntimeStrings(const RuntimeStrings& strings) {
  static const RuntimeStrings kept = strings;
  installed.store(&kept);
}

const RuntimeStrings* InstalledRuntimeStrings() { return installed.load(); }

}  // namespace zx::platform::com
