#include "provider/drive_interface/local_changes_handler/lanes.hpp"

#include <algorithm>

#include "common/winpath.hpp"

namespace zx::skyfold::local_changes_handler {

dispatchLanes::dispatchLanes(std::string syncRoot, std::size_t count, Run run)
    : syncRoot_(winpath::clean(syncRoot)), run_(std::move(run)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) threads_.emplace_back([this] { work(); });
}

dispatchLanes::~dispatchLanes() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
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
  auto top = TopFolderOf(job.Event.Path);
  std::lock_guard lock(mu_);
  if (stopping_) return;
  auto [jobs, idle] = unfinished_.try_emplace(top);
  jobs->second.insert(std::move(job));
  if (!idle) return;  // its running or waiting job's thread takes it in turn
  ready_.push_back(std::move(top));
  wake_.notify_one();
}

void dispatchLanes::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
    if (stopping_) return;
    std::u32string top = std::move(ready_.front());
    ready_.pop_front();
    auto& waiting = unfinished_.at(top);
    watcher::LocalJob job = std::move(waiting.extract(waiting.begin()).value());
    lock.unlock();
    run_(std::move(job));
    lock.lock();
    if (stopping_) return;
    // Behind the other ready folders, so that one busy folder does not hold up the rest.
    if (auto it = unfinished_.find(top); it->second.empty()) {
      unfinished_.erase(it);
    } else {
      ready_.push_back(std::move(top));
      wake_.notify_one();
    }
  }
}

}  // namespace zx::skyfold::local_changes_handler
