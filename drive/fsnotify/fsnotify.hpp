#pragma once

// File-system notifications for the drive client: a watcher of whole folder trees that turns the
// directory-change records into Create, Write, Remove and Rename events with full paths, and
// lost changes into ErrEventOverflow. Events and errors arrive in order on one queue, as many
// as one read of a tree gave at a time, so that a burst of changes costs few hand-overs.
//
// A rename inside one folder is one Rename event that names both sides; a move between folders
// is a Remove and a Create; a write to a file, or a change of a folder's entries, is a Write.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/error.hpp"

namespace zx::fsnotify {

enum class Op : std::uint32_t { Create = 1, Write = 2, Remove = 4, Rename = 8 };
std::string_view OpName(Op op);

struct Event {
  std::string name;      // the full path of the item; for a rename its new path
  Op op = Op::Create;
  std::string old_name;  // for a rename its old full path
};

// Changes were lost; whoever needs them must look at the tree again.
inline constexpr ErrorKind ErrEventOverflow{"fsnotify: queue or buffer overflow"};
inline constexpr ErrorKind ErrClosed{"fsnotify: watcher already closed"};
inline constexpr ErrorKind ErrNonExistentWatch{"fsnotify: can't remove non-existent watch"};

// An event, or a failure of a watch (ErrEventOverflow, or the error that ended it).
using Notice = std::variant<Event, Error>;
using Notices = std::vector<Notice>;

class Watcher {
 public:
  // Notices wait on a queue of `capacity` reads; a full queue holds the watches back.
  explicit Watcher(std::size_t capacity = 64);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the folder and everything below it; a folder already watched is left as it is.
  Status Add(std::string_view folder);
  Status Remove(std::string_view folder);
  // Ends every watch, then closes the queue. More calls do nothing.
  void Close();

  Channel<Notices>& Events();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zx::fsnotify
