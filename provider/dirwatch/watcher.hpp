#pragma once

// Windows directory-change notifications of whole trees as a stream of events. One reader thread
// services a completion port for every watched folder; folders are known by volume and file
// index, so two spellings of one folder share a watch. A rename inside the tree is one Rename
// event with both paths. Both channels must be drained: the reader waits on every send.

#include <atomic>
#include <memory>
#include <string_view>
#include <thread>

#include "common/channel.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "provider/dirwatch/event.hpp"

namespace zx::skyfold::dirwatch {

inline constexpr ErrorKind kErrWatcherClosed{"watcher already closed"};

class Reader;

class Watcher {
 public:
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the folder and its tree; a file path watches the file by name in its folder.
  Status Add(std::string_view name);
  Status Remove(std::string_view name);
  // Stops every watch and closes Events and Errors; a second call does nothing.
  Status Close();

  Channel<Event>& Events();
  Channel<Error>& Errors();

 private:
  friend Result<std::unique_ptr<Watcher>> NewWatcher();
  explicit Watcher(std::unique_ptr<Reader> reader);
  Status Request(int op, std::string_view name);

  std::atomic<bool> isClosed_{false};
  std::unique_ptr<Reader> reader_;
  std::thread thread_;
};

Result<std::unique_ptr<Watcher>> NewWatcher();

}  // namespace zx::skyfold::dirwatch
