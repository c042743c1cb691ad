#pragma once

// The files the provider made read-only for the user, with why.

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/concurrent_map.hpp"
#include "platform/fs/fs.hpp"

namespace zx::skyfold::osutil {

enum class WriteBlockCause : int {
  Unknown = 0,
  ZembrixLock = 1,           // another user holds the file's lock on the server
  NoZembrixWriteAccess = 2,  // the user has no write right on the file
};

// "Unknown" for every value but the two causes.
std::string_view String(WriteBlockCause cause);

struct WriteBlockedTrackerItem {
  std::string LockedByUserID;
  platform::fs::FileInfo FileInfo;
  std::set<WriteBlockCause> WriteBlockCauses;
};

// One per user. Single lookups and stores are safe at once; a caller that reads an item,
// changes it and stores it back holds Mutex around the whole sequence. Copies share both.
struct WriteBlockTracker {
  std::shared_ptr<std::mutex> Mutex;
  std::shared_ptr<zx::ConcurrentMap<std::string, WriteBlockedTrackerItem>> BlockedMap;
};

WriteBlockTracker NewWriteBlockTracker();

// The item stored under the exact full path; none when absent. Takes no lock but the map's own.
std::optional<WriteBlockedTrackerItem> GetWriteBlockTrackerItem(std::string_view fullPath,
                                                                const WriteBlockTracker& tracker);

}  // namespace zx::skyfold::osutil
