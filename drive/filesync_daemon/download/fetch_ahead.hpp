#pragma once

// Downloads started ahead of the entry being applied, on a few threads of their own, so that the
// round trips of the next small files overlap the disk work of the one in hand. Entries are still
// applied one after another in their order: only the fetching runs ahead.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/task_group.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::download {

// What a fetch gives (a download's reader) is owned here until it is taken; one never taken is
// destroyed with the fetcher or once forgotten, never under the lock.
template <class Got>
class FetchAhead {
 public:
  using Fetch = std::function<Got()>;

  // Threads are started as fetches come, up to `workers`.
  explicit FetchAhead(std::size_t workers) : workers_(std::max<std::size_t>(workers, 1)) {}
  // Fetches not begun are left; running ones are waited for.
  ~FetchAhead() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      queue_.clear();
    }
    cv_.notify_all();
    threads_.Join();
  }
  FetchAhead(const FetchAhead&) = delete;
  FetchAhead& operator=(const FetchAhead&) = delete;

  // Queues the fetch of one entry; a second one for the same entry is ignored.
  void Start(const collection::ID& id, Fetch fetch) {
    {
      std::lock_guard lock(mu_);
      if (closing_ || !slots_.try_emplace(id, Slot{std::move(fetch)}).second) return;
      queue_.push_back(id);
      ++outstanding_;
      if (started_ < workers_ && started_ < outstanding_) {
        ++started_;
        if (!threads_.Spawn("fetch-ahead", [this] { work(); })) --started_;
      }
    }
    cv_.notify_one();
  }

  // What the entry's fetch gave, once it has ended; a fetch not begun yet runs on the caller's
  // thread rather than wait its turn. None when nothing was started for the entry.
  std::optional<Got> Take(const collection::ID& id) {
    std::unique_lock lock(mu_);
    auto it = slots_.find(id);
    if (it == slots_.end() || it->second.forgotten) return std::nullopt;
    if (!it->second.running) {
      Fetch fetch = unqueue(it);
      lock.unlock();
      return fetch();
    }
    cv_.wait(lock, [&] { return slots_.at(id).got.has_value(); });
    it = slots_.find(id);
    std::optional<Got> got = std::move(it->second.got);
    slots_.erase(it);
    --outstanding_;
    return got;
  }

  // The entry's fetch is not wanted: left when not begun, what it gives dropped once it ends.
  void Forget(const collection::ID& id) {
    std::optional<Got> dropped;  // destroyed after the lock is let go
    std::lock_guard lock(mu_);
    auto it = slots_.find(id);
    if (it == slots_.end() || it->second.forgotten) return;
    if (!it->second.running) {
      (void)unqueue(it);
      return;
    }
    --outstanding_;
    if (it->second.got) {
      dropped = std::move(it->second.got);
      slots_.erase(it);
    } else {
      it->second.forgotten = true;
    }
  }

  // Fetches started and neither taken nor forgotten.
  std::size_t Outstanding() const {
    std::lock_guard lock(mu_);
    return outstanding_;
  }

 private:
  struct Slot {
    Fetch fetch;
    std::optional<Got> got;
    bool running = false;
    bool forgotten = false;
  };
  using Slots = std::unordered_map<collection::ID, Slot>;

  void work() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (closing_) return;
      const collection::ID id = queue_.front();
      queue_.pop_front();
      auto& slot = slots_.at(id);
      slot.running = true;
      Fetch fetch = std::move(slot.fetch);
      lock.unlock();
      std::optional<Got> got(fetch());
      lock.lock();
      // Only this thread erases a running slot.
      auto it = slots_.find(id);
      if (it->second.forgotten) {
        slots_.erase(it);
        lock.unlock();
        got.reset();
        lock.lock();
        continue;
      }
      it->second.got = std::move(got);
      cv_.notify_all();
    }
  }

  // A fetch not begun, out of the queue; the caller holds mu_.
  Fetch unqueue(typename Slots::iterator it) {
    Fetch fetch = std::move(it->second.fetch);
    queue_.erase(std::find(queue_.begin(), queue_.end(), it->first));
    slots_.erase(it);
    --outstanding_;
    return fetch;
  }

  const std::size_t workers_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<collection::ID> queue_;
  Slots slots_;
  std::size_t outstanding_ = 0;
  std::size_t started_ = 0;
  bool closing_ = false;
  TaskGroup threads_;
};

}  // namespace zx::download
