#pragma once

// The events of one debounce period, one per path, merged as they arrive:
// - the latest event of a path wins, except that a Create followed by an Update stays a Create
//   and a Rename or Move followed by an Update stays the Rename or Move (its content is looked at
//   when it is carried out);
// - a Create and then a Remove of a path that was not there before the batch leave nothing;
// - a Rename or Move takes over the event of its old path: a new item renamed is a Create of the
//   new path, a renamed item renamed again is one Rename or Move from its first path, and a
//   renamed item removed is a Remove of its first path;
// - when taken, a Remove and a later Create of one name in two folders become one Move.

#include <string>
#include <unordered_map>

#include "drive/filesync_daemon/watcher/event.hpp"

namespace zx::watcher {

class Batch {
 public:
  void Add(Event event);
  bool Empty() const { return entries_.empty(); }
  // The batch, one event per path; the batch is left empty.
  EventsMap Take();

 private:
  struct Entry {
    Event event;
    bool fresh;  // the path had nothing before this batch (so the server knows nothing of it)
  };
  void AddRenameOrMove(Event event);
  void PairMoves();

  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace zx::watcher
