#pragma once

// zx::UniquePriorityQueue: hands out its lowest item first and holds no two equal items, so a
// job queued again while it still waits is not run twice. Safe for any number of tasks. Once
// disposed it is empty for good: what waited is dropped and every later Put or Get fails, so the
// tasks that feed and drain it learn that its owner has gone.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "common/context.hpp"
#include "common/error.hpp"

namespace zx {

inline constexpr ErrorKind kErrQueueDisposed{"queue: disposed"};

template <class T, class Less = std::less<T>>
class UniquePriorityQueue {
 public:
  // False, and nothing is queued, when an equal item already waits or the queue is disposed.
  bool Push(T item) {
    std::lock_guard lock(mu_);
    if (disposed_ || !items_.insert(std::move(item)).second) return false;
    cv_.notify_one();
    return true;
  }
  // As Push, but an equal item already waiting is no failure: the item counts as queued.
  Status Put(T item) {
    std::lock_guard lock(mu_);
    if (disposed_) return fail(kErrQueueDisposed);
    if (items_.insert(std::move(item)).second) cv_.notify_one();
    return {};
  }
  // The lowest item, taken out; none when the queue is empty.
  std::optional<T> Pop() {
    std::lock_guard lock(mu_);
    return takeLocked();
  }
  // Waits for an item and takes the lowest; kErrQueueDisposed once disposed, the context's
  // error once it has ended.
  Result<T> Get(const Context& ctx) {
    std::unique_lock lock(mu_);
    ctx.clock().wait_until(lock, cv_, ctx.stop_token(), Clock::forever(),
                           [&] { return disposed_ || !items_.empty(); });
    if (disposed_) return fail(kErrQueueDisposed);
    if (auto item = takeLocked()) return std::move(*item);
    return fail(ctx.err().value_or(Error(kErrCanceled)));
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
  void Dispose() {
    std::lock_guard lock(mu_);
    disposed_ = true;
    items_.clear();
    cv_.notify_all();
  }
  bool Disposed() const {
    std::lock_guard lock(mu_);
    return disposed_;
  }

 private:
  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    auto node = items_.extract(items_.begin());
    return std::move(node.value());
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::set<T, Less> items_;
  bool disposed_ = false;
};

}  // namespace zx
