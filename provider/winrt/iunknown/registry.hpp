#pragma once

// A process-wide map from an object's address to its handler, read under a shared lock and
// changed under an exclusive one. Handlers are shared, so that an entry point that found one
// can call it after the lock is gone, while a final release removes it.

#include <memory>
#include <shared_mutex>
#include <unordered_map>

namespace zx::skyfold::winrt::iunknown {

template <class Handler>
class InstanceRegistry {
 public:
  void Add(void* address, std::shared_ptr<Handler> handler) {
    std::unique_lock lock(mutex_);
    instances_[address] = std::move(handler);
  }
  std::shared_ptr<Handler> Find(void* address) const {
    std::shared_lock lock(mutex_);
    auto it = instances_.find(address);
    return it == instances_.end() ? nullptr : it->second;
  }
  void Remove(void* address) {
    std::unique_lock lock(mutex_);
    instances_.erase(address);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<void*, std::shared_ptr<Handler>> instances_;
};

}  // namespace zx::skyfold::winrt::iunknown
