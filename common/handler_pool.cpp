#include "common/handler_pool.hpp"

#include <malloc.h>

#include <algorithm>

#include "common/clock.hpp"

namespace zx {

HandlerPool::HandlerPool(std::size_t keep, std::size_t max, std::chrono::milliseconds idle_exit)
    : keep_(keep), max_(std::max<std::size_t>({1, keep, max})), idle_exit_(idle_exit) {}

HandlerPool::~HandlerPool() { stop(); }

void HandlerPool::post(std::function<void()> job) {
  std::unique_lock lock(mu_);
  join_exited(lock);
  if (!stopping_) enqueue(std::move(job));
}

std::optional<HandlerPool::Ticket> HandlerPool::try_post(std::function<void()> job, std::size_t max_waiting) {
  std::unique_lock lock(mu_);
  join_exited(lock);
  if (stopping_) return std::nullopt;
  // Threads already woken count as idle until they take their job: the jobs beyond them wait.
  const std::size_t waiting = jobs_.size() > idle_ ? jobs_.size() - idle_ : 0;
  if (threads_.size() >= max_ && waiting >= max_waiting) return std::nullopt;
  return enqueue(std::move(job));
}

bool HandlerPool::withdraw(Ticket ticket) {
  std::function<void()> dropped;
  std::lock_guard lock(mu_);
  auto it = std::find_if(jobs_.begin(), jobs_.end(), [ticket](const Job& j) { return j.ticket == ticket; });
  if (it == jobs_.end()) return false;
  dropped = std::move(it->run);
  jobs_.erase(it);
  return true;
}

HandlerPool::Ticket HandlerPool::enqueue(std::function<void()> job) {
  const Ticket ticket = next_ticket_++;
  jobs_.push_back({ticket, std::move(job)});
  // Threads already woken count as idle until they take their job, so compare against the
  // queue: every waiting job needs an idle thread of its own.
  if (jobs_.size() > idle_ && threads_.size() < max_) {
    std::thread t([this] { work(); });
    auto id = t.get_id();
    threads_.emplace(id, std::move(t));
  } else {
    wake_.notify_one();
  }
  return ticket;
}

void HandlerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    auto deadline = Clock::system().now() + (heap_to_give_back_ ? kQuietBeforeHeapGoesBack : idle_exit_);
    bool got = Clock::system().wait_until(lock, wake_, {}, deadline,
                                          [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) break;
    if (!got) {
      if (heap_to_give_back_ && running_ == 0) {
        heap_to_give_back_ = false;
        lock.unlock();
        // What a burst of jobs freed stays with the process otherwise: free heap in the middle of
        // the allocator's arenas is not given back by itself, hundreds of megabytes after a load.
        ::malloc_trim(0);
        lock.lock();
        continue;
      }
      if (threads_.size() - exited_.size() > keep_) break;
      continue;
    }
    auto job = std::move(jobs_.front().run);
    jobs_.pop_front();
    ++running_;
    lock.unlock();
    job();
    job = nullptr;  // whatever the job holds goes before the thread is counted free
    lock.lock();
    --running_;
    if (running_ == 0 && jobs_.empty()) heap_to_give_back_ = true;
  }
  exited_.push_back(std::this_thread::get_id());
  all_gone_.notify_all();
}

void HandlerPool::join_exited(std::unique_lock<std::mutex>& lock) {
  auto exited = std::move(exited_);
  exited_.clear();
  std::vector<std::thread> done;
  for (auto id : exited) {
    auto it = threads_.find(id);
    done.push_back(std::move(it->second));
    threads_.erase(it);
  }
  lock.unlock();
  for (auto& t : done) t.join();
  lock.lock();
}

void HandlerPool::stop() {
  std::deque<Job> dropped;
  std::unique_lock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
  all_gone_.wait(lock, [&] { return exited_.size() == threads_.size(); });
  dropped.swap(jobs_);
  join_exited(lock);
  lock.unlock();
  // The dropped jobs are destroyed here, outside the lock: they may own whatever waits for them.
}

std::size_t HandlerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size() - exited_.size();
}

}  // namespace zx
