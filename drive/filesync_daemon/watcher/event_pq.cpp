#include "drive/filesync_daemon/watcher/event_pq.hpp"

#include <algorithm>
#include <new>

#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::watcher {

namespace {

// A heap keeps the largest on top: "larger" here is "comes later".
struct ComesLater {
  bool operator()(const Event& a, const Event& b) const { return a.Compare(b) > 0; }
};

}  // namespace

bool EventPQ::Insert(Event event) {
  try {
    heap_.push_back(std::move(event));
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::push_heap(heap_.begin(), heap_.end(), ComesLater{});
  return true;
}

std::optional<Event> EventPQ::Pop() {
  if (heap_.empty()) return std::nullopt;
  std::pop_heap(heap_.begin(), heap_.end(), ComesLater{});
  Event top = std::move(heap_.back());
  heap_.pop_back();
  return top;
}

std::vector<Event> EventPQ::PopAll() {
  std::vector<Event> out;
  out.reserve(heap_.size());
  while (auto e = Pop()) out.push_back(std::move(*e));
  return out;
}

EventPQ GetBatchInPQ(const EventsMap& events) {
  EventPQ pq;
  for (const auto& [path, event] : events) {
    if (!pq.Insert(event)) {
      logging::Entry().WithField("path", path).Error("Failed to add event to priority queue");
    }
  }
  return pq;
}

}  // namespace zx::watcher
