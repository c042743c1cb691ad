#include "provider/osutil/write_block.hpp"

namespace zx::skyfold::osutil {

std::string_view String(WriteBlockCause cause) {
  switch (cause) {
    case WriteBlockCause::ZembrixLock:
      return "ZembrixLock";
    case WriteBlockCause::NoZembrixWriteAccess:
      return "NoZembrixWriteAccess";
    default:
      return "Unknown";
  }
}

WriteBlockTracker NewWriteBlockTracker() {
  return {std::make_shared<std::mutex>(), std::make_shared<zx::ConcurrentMap<std::string, WriteBlockedTrackerItem>>()};
}

std::optional<WriteBlockedTrackerItem> GetWriteBlockTrackerItem(std::string_view fullPath,
                                                                const WriteBlockTracker& tracker) {
  return tracker.BlockedMap->Load(std::string(fullPath));
}

}  // namespace zx::skyfold::osutil
