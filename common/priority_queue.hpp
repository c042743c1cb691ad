#pragma once

// zx::UniquePriorityQueue: hands out its lowest item first and holds no two equal items, so a
// job queued again while it still waits is not run twice. Safe for any number of tasks.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace zx {

template <class T, class Less = std::less<T>>
class UniquePriorityQueue {
 public:
  // False, and nothing is queued, when an equal item already waits.
  bool Push(T item) {
    std::lock_guard lock(mu_);
    return items_.insert(std::move(item)).second;
  }
  // The lowest item, taken out; none when the queue is empty.
  std::optional<T> Pop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    auto node = items_.extract(items_.begin());
    return std::move(node.value());
  }
  std::optional<T> Peek() const {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return *items_.begin();
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  mutable std::mutex mu_;
  std::set<T, Less> items_;
};

}  // namespace zx
