#pragma once

// What the stand-ins keep in a file of the state folder, shared by every process: read under a
// shared lock, changed under an exclusive one, and replaced whole by a rename so that a reader
// never sees half a file.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::platform::fs {

// Holds a lock on the lock file (created when missing) for its lifetime.
class StateFileLock {
 public:
  StateFileLock(const std::string& lock_file, bool exclusive);
  StateFileLock(const StateFileLock&) = delete;
  StateFileLock& operator=(const StateFileLock&) = delete;
  ~StateFileLock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The file's content, empty when the file does not exist.
Result<std::string> ReadStateFile(const std::string& file);
// Writes the content to a temporary file beside it and renames that over the file.
Status ReplaceStateFile(const std::string& file, std::string_view content);

}  // namespace zx::platform::fs
