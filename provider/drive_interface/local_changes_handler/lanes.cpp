#include "provider/drive_interface/local_changes_handler/lanes.hpp"

#include <algorithm>

#include "common/winpath.hpp"

namespace zx::skyfold::local_changes_handler {

dispatchLanes::dispatchLanes(std::string syncRoot, std::size_t count, Run run, std::atomic<int>* waiting)
    : syncRoot_(winpath::clean(syncRoot)), run_(std::move(run)), waiting_(waiting) {
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) threads_.emplace_back([this] { work(); });
}

dispatchLanes::~dispatchLanes() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (const auto& [top, jobs] : unfinished_) countWaiting(-static_cast<int>(jobs.size()));
    unfinished_.clear();
    ready_.clear();
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

std::size_t dispatchLanes::DefaultCount() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 16);
}

std::u32string dispatchLanes::TopFolderOf(std::string_view path) const {
  // A path outside the sync root (none should come) counts as a top folder of its own.
  auto inRoot = winpath::rel(syncRoot_, path);
  std::string_view top = inRoot && !inRoot->starts_with("..") ? std::string_view(*inRoot) : path;
  const auto end = std::find_if(top.begin(), top.end(), winpath::is_separator);
  top = top.substr(0, static_cast<std::size_t>(end - top.begin()));
  return winpath::fold_key(top);
}

void dispatchLanes::Hand(watcher::LocalJob job) {
  std::vector<watcher::LocalJob> one;
  one.push_back(std::move(job));
  Hand(std::move(one));
}

void dispatchLanes::Hand(std::vector<watcher::LocalJob> jobs) {
  std::vector<std::u32string> tops;
  tops.reserve(jobs.size());
  for (const auto& job : jobs) tops.push_back(TopFolderOf(job.Event.Path));
  std::size_t newlyReady = 0;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      auto [waiting, idle] = unfinished_.try_emplace(std::move(tops[i]));
      if (waiting->second.insert(std::move(jobs[i])).second) countWaiting(1);
      // A folder with a job waiting or running already is taken in turn by its thread.
      if (idle) {
        ready_.push_back(waiting->first);
        ++newlyReady;
      }
    }
  }
  if (newlyReady == 1) {
    wake_.notify_one();
  } else if (newlyReady > 1) {
    wake_.notify_all();
  }
}

void dispatchLanes::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
    if (stopping_) return;
    std::u32string top = std::move(ready_.front());
    ready_.pop_front();
    for (std::size_t inARow = 1;; ++inARow) {
      auto& waiting = unfinished_.at(top);
      watcher::LocalJob job = std::move(waiting.extract(waiting.begin()).value());
      countWaiting(-1);
      lock.unlock();
      run_(std::move(job));
      lock.lock();
      if (stopping_) return;
      auto it = unfinished_.find(top);
      if (it->second.empty()) {
        unfinished_.erase(it);
        break;
      }
      // Behind the other ready folders after a run, so that one busy folder does not hold up
      // the rest; with none waiting, or within the run, this thread takes the folder's next job.
      if (inARow >= kRunLength && !ready_.empty()) {
        ready_.push_back(std::move(top));
        break;
      }
    }
  }
}

}  // namespace zx::skyfold::local_changes_handler
