#pragma once

// The order in which a batch's events are handled: smallest first by Event::Compare, equal
// events kept side by side.

#include <cstddef>
#include <optional>
#include <vector>

#include "drive/filesync_daemon/watcher/event.hpp"

namespace zx::watcher {

class EventPQ {
 public:
  // False when the event could not be stored (memory ran out); the queue is unchanged.
  bool Insert(Event event);
  std::size_t Len() const { return heap_.size(); }
  bool Empty() const { return heap_.empty(); }
  std::optional<Event> Pop();
  // Every event, in queue order; the queue is left empty.
  std::vector<Event> PopAll();

 private:
  std::vector<Event> heap_;
};

// The batch in a queue; an event that cannot be added is logged ("Failed to add event to priority
// queue") and left out.
EventPQ GetBatchInPQ(const EventsMap& events);

}  // namespace zx::watcher
