#pragma once

// Writes of several threads that share one commit. Each commit waits for the disk, and only one
// can be under way at a time: writes that arrive meanwhile wait for the next one and go in it
// together, so that four uploaders need about one commit where they needed four. Every caller
// still returns only once its own write is committed, with that write's own outcome.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "common/error.hpp"

namespace zx::appdata {

template <class Tx>
class SharedCommit {
 public:
  using Write = std::function<Status(Tx&)>;
  // Runs writes in one transaction and commits it: the first failure, after which nothing of
  // them is kept.
  using Commit = std::function<Status(const std::function<Status(Tx&)>& writes)>;

  // `alone` is the write in a transaction of its own, for when a shared one failed: one
  // caller's failure is never another's.
  Status Run(const Commit& commit, Write write, const std::function<Status()>& alone) {
    Pending me{std::move(write), alone, std::nullopt};
    std::unique_lock lock(mu_);
    queue_.push_back(&me);
    cv_.wait(lock, [&] { return me.done.has_value() || !leading_; });
    if (me.done) return *me.done;
    leading_ = true;
    std::vector<Pending*> batch;
    batch.swap(queue_);
    lock.unlock();
    commitBatch(commit, batch);
    lock.lock();
    leading_ = false;
    cv_.notify_all();
    return *me.done;
  }

  // Writes waiting for a commit to end; for tests that line writes up behind one.
  std::size_t Waiting() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  struct Pending {
    Write write;
    const std::function<Status()>& alone;
    std::optional<Status> done;
  };

  // Outside the lock; the results are set under it, where the waiting callers read them.
  void commitBatch(const Commit& commit, const std::vector<Pending*>& batch) {
    std::vector<Status> results;
    if (batch.size() == 1) {
      results.push_back(batch.front()->alone());
    } else {
      auto together = commit([&](Tx& tx) -> Status {
        for (auto* p : batch)
          if (auto st = p->write(tx); !st) return st;
        return {};
      });
      for (auto* p : batch) results.push_back(together ? Status{} : p->alone());
    }
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i]->done = std::move(results[i]);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Pending*> queue_;
  bool leading_ = false;
};

}  // namespace zx::appdata
