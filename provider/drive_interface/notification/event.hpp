#pragma once

// A cloud event of the drive client turned into what its handler works on: local paths under
// the user's sync root and the entry's identity.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "provider/cldapi/entry_info.hpp"

namespace notification {
class CloudEvent;
class ACLNodeInfo;
}  // namespace notification

namespace zx::skyfold::notification {

struct ProcessedEvent {
  cldapi::EntryInfoRequest EntryInfo;
  std::shared_ptr<const ::notification::ACLNodeInfo> ACLNodeInfo;  // none when the event has none
  std::string baseNewDirPath;
  std::string relativeName;
  std::string fullOldPath;  // empty when the event names no old path
  std::uint64_t fileSize = 0;
  int eventType = 0;  // ::notification::EventType
  std::string lockedByUserID;
  std::string errString;

  std::string FullPath() const;
  std::string String() const;
};

// A 16-byte id as the notification carries it.
zx::Result<zx::uuid::Bytes> idFromBytes(std::string_view bytes);

// The enumeration name of an event type, or its number when it has none.
std::string EventTypeName(int eventType);

zx::Result<ProcessedEvent> processEvent(const ::notification::CloudEvent& event, const std::string& fullNewPath,
                                        const std::string& fullOldPath);

// A time without a zone (taken as UTC) or an RFC 3339 time, a fraction of a second allowed.
zx::Result<std::chrono::system_clock::time_point> parseLastLocalFSUpdate(std::string_view text);

// The local path of a path node list (folders from the top, the entry last, optionally led by
// "defaultCollection"): each node must be one valid Windows name, so the path stays inside the root.
zx::Result<std::string> joinNotificationPathNodes(const std::string& syncRootPath,
                                                  const std::vector<std::string>& pathNodes);

struct EventPaths {
  std::string fullNewPath;
  std::string fullOldPath;  // empty when the event has no old path
};
zx::Result<EventPaths> processNotificationPathNodes(const ::notification::CloudEvent& event,
                                                    const std::string& syncRootPath);

}  // namespace zx::skyfold::notification
