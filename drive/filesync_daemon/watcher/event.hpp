#pragma once

// Local changes as the sync engine receives them: one Event per changed path, batches of them,
// their order and their split into a removal and a creation.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/clock.hpp"
#include "common/error.hpp"

namespace zx::watcher {

enum class Op : int {
  Create = 0,
  Remove = 1,
  Update = 2,
  Rename = 3,  // same folder, new name
  Move = 4,    // another folder
  FileClosed = 5,
  SessionExpired = 6,
  Noop = 7,
};
// "Create", "Remove", "Update", "Rename", "Move", "File Closed", "SessionExpired", "Noop".
std::string_view OpName(Op op);
// Both kinds of event that carry an old path.
inline bool IsRenameOrMove(Op op) { return op == Op::Rename || op == Op::Move; }

struct Event {
  std::string Path;
  std::string OldPath;  // Rename and Move: where the entry was
  Op Action = Op::Create;
  std::uint64_t ID = 0;  // Unix time in nanoseconds when the event was made

  // Negative, zero or positive as this event comes before, with or after the other in a batch:
  // two renames or moves by ID, then Path; any other pair by this Path against the other's
  // OldPath (when it has one), else this OldPath (when it has one) against the other's Path,
  // else the two Paths, then by ID. Paths compare as bytes.
  int Compare(const Event& other) const;
};

// A fresh event id: the clock's Unix time in nanoseconds, later than every id made before in
// this process, so that events made one after the other keep their order.
std::uint64_t NewEventID(const Clock& clock = Clock::system());
Event NewDriveEvent(Op action, std::string path, std::string oldPath = {}, const Clock& clock = Clock::system());

using EventsMap = std::unordered_map<std::string, Event>;

// Where a batch comes from.
enum class Source : int {
  Watcher = 0,        // the folder watcher
  UnsyncedItems = 1,  // the walk for changes that never reached the server
};

struct FSEvents {
  EventsMap Events;
  watcher::Source Source = watcher::Source::Watcher;
};

// Orders events by ID, oldest first.
struct ByID {
  bool operator()(const Event& a, const Event& b) const { return a.ID < b.ID; }
};

inline constexpr ErrorKind ErrNotRenameOrMove{"expect either a rename or a move event"};
inline constexpr ErrorKind ErrRenameOrMoveWithoutPaths{"expect both path and oldpath to exist"};

// A Rename or Move as a Create of Path and then a Remove of OldPath, each with a fresh id.
Result<std::array<Event, 2>> RenameOrMoveAsDeleteCreateEvents(const Event& event);

}  // namespace zx::watcher
