#include "platform/dirchanges/registry.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/fs/paths.hpp"

namespace zx::platform::dirchanges {

namespace {

struct Registry {
  std::mutex mu;
  std::vector<Watch::Impl*> watches;
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

}  // namespace

void Register(Watch::Impl* impl) {
  auto& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.watches.push_back(impl);
}

void Unregister(Watch::Impl* impl) {
  auto& r = TheRegistry();
  std::lock_guard lock(r.mu);
  std::erase(r.watches, impl);
}

namespace testing {

int InjectOverflow(std::string_view folder) {
  auto native = platform::fs::Resolve(folder);
  if (!native) return 0;
  std::string wanted = platform::fs::Clean(*native);
  auto& r = TheRegistry();
  std::lock_guard lock(r.mu);
  int told = 0;
  for (auto* impl : r.watches) {
    if (NativeFolderOf(impl) == wanted) {
      InjectOverflowInto(impl);
      ++told;
    }
  }
  return told;
}

}  // namespace testing

}  // namespace zx::platform::dirchanges
