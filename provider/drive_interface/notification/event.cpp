/*
 * Converts one protobuf cloud event into the local form its handler works on.
 * processNotificationPathNodes joins the path nodes under the sync root; processEvent takes
 * finished paths, splits the new one into folder and name, and copies ids, time, version and the
 * rest out of the message. Both stop at the first invalid field and return its error, so no
 * half-filled result reaches the caller. The functions share no mutable state, and the id and path
 * helpers also serve the node grant code.
 */
#include "provider/drive_interface/notification/event.hpp"

#include <fmt/format.h>

#include "common/rfc3339.hpp"
#include "common/uuid.hpp"
#include "common/winpath.hpp"
#include "proto/notification.pb.h"
#include "provider/osutil/segment.hpp"

namespace zx::skyfold::notification {

namespace {

constexpr std::string_view kDefaultCollection = "defaultCollection";
constexpr std::string_view kCreatedOnServer = "1";

// On failure the target keeps its earlier value and the error is wrapped with the text that tells
// which field was bad.
zx::Status parseID(std::string_view bytes, zx::uuid::Bytes& into, std::string_view failure) {
  auto id = idFromBytes(bytes);
  if (!id) return zx::fail(id.error().wrap(failure));
  into = *id;
  return {};
}

}  // namespace

zx::Result<zx::uuid::Bytes> idFromBytes(std::string_view bytes) {
  zx::uuid::Bytes id{};
  // The size check must come before the copy, which writes as many bytes as it is given; 15 bytes,
  // 17 bytes or none fail here.
  if (bytes.size() != id.size()) {
    return zx::fail(zx::Error(fmt::format("invalid UUID: {} bytes, want {}", bytes.size(), id.size())));
  }
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

// Proto3 keeps enum numbers it does not know, and those have no name, so they are shown as digits.
std::string EventTypeName(int eventType) {
  if (::notification::EventType_IsValid(eventType)) {
    return ::notification::EventType_Name(static_cast<::notification::EventType>(eventType));
  }
  return std::to_string(eventType);
}

std::string ProcessedEvent::FullPath() const { return zx::winpath::join({baseNewDirPath, relativeName}); }

std::string ProcessedEvent::String() const {
  const auto& info = EntryInfo.Info;
  return fmt::format(
      "collUUID: {}, parentUUID: {}, entryUUID: {}, fullPath: {}, fsType: {}, linkedCollUUID: {}, "
      "linkedCollRootUUID: {}, HasBeenCreatedOnServer: {}",
      zx::uuid::format(info.CollUUID), zx::uuid::format(info.ParentUUID), zx::uuid::format(info.EntryUUID), FullPath(),
      EntryInfo.DriveFSType, zx::uuid::format(info.LinkedCollUUID), zx::uuid::format(info.RootDirUUID),
      info.HasBeenCreatedOnServer);
}

zx::Result<std::chrono::system_clock::time_point> parseLastLocalFSUpdate(std::string_view text) {
  if (text.empty()) return zx::fail(zx::Error("lastLocalFSUpdate is empty"));
  // The zone-less form is read as UTC; failing that, the text must carry its zone.
  if (auto any = zx::rfc3339::parse(text, zx::rfc3339::Zone::optional_utc)) {
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*any);
  }
  auto zoned = zx::rfc3339::parse(text);
  if (!zoned) return zx::fail(zoned.error().wrap("failed to parse lastLocalFSUpdate"));
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*zoned);
}

zx::Result<ProcessedEvent> processEvent(const ::notification::CloudEvent& event, const std::string& fullNewPath,
                                        const std::string& fullOldPath) {
  ProcessedEvent p;
  auto& info = p.EntryInfo.Info;
  if (auto s = parseID(event.colluuid(), info.CollUUID, "Error parsing collection UUID"); !s) return zx::fail(s.error());
  if (auto s = parseID(event.parentuuid(), info.ParentUUID, "Error parsing node UUID"); !s) return zx::fail(s.error());
  if (auto s = parseID(event.maintaineruuid(), info.MaintainerUUID, "Error parsing maintainer UUID"); !s) {
    return zx::fail(s.error());
  }
  if (auto s = parseID(event.entryuuid(), info.EntryUUID, "Error parsing entry UUID"); !s) return zx::fail(s.error());
  // The two linked ids are optional: an empty one leaves the id at its initial value, while a
  // non-empty one of the wrong length still fails the whole event.
  if (!event.linkedcolluuid().empty()) {
    if (auto s = parseID(event.linkedcolluuid(), info.LinkedCollUUID, "Error parsing linked collection UUID"); !s) {
      return zx::fail(s.error());
    }
  }
  if (!event.linkedcollrootuuid().empty()) {
    if (auto s = parseID(event.linkedcollrootuuid(), info.RootDirUUID, "Error parsing linked collection root UUID");
        !s) {
      return zx::fail(s.error());
    }
  }
  auto modified = parseLastLocalFSUpdate(event.lastlocalfsupdate());
  if (!modified) return zx::fail(modified.error());
  info.LastLocalFSUpdate = *modified;
  info.Version.assign(event.version().begin(), event.version().end());
  info.HasBeenCreatedOnServer = std::string(kCreatedOnServer);
  p.EntryInfo.DriveFSType = event.fstype();
  // A copy of the submessage, so the result stays valid after the event is cleared or reused for
  // another frame.
  if (event.has_aclnodeinfo()) p.ACLNodeInfo = std::make_shared<::notification::ACLNodeInfo>(event.aclnodeinfo());
  // For C:\Sync\Docs\a.txt the folder is C:\Sync\Docs and the name a.txt; FullPath joins them
  // again.
  p.baseNewDirPath = zx::winpath::dir(fullNewPath);
  p.relativeName = zx::winpath::base(fullNewPath);
  p.fullOldPath = fullOldPath;
  p.fileSize = event.filesize();
  p.eventType = static_cast<int>(event.eventtype());
  p.lockedByUserID = event.lockbyuserid();
  p.errString = event.error();
  return p;
}

namespace {

// Nodes as the event carries them or as a list, so that an event's are not copied first.
template <class Nodes>
zx::Result<std::string> joinPathNodes(const std::string& syncRootPath, const Nodes& pathNodes) {
  std::vector<std::string> elements;
  elements.reserve(static_cast<std::size_t>(pathNodes.size()) + 1);
  elements.push_back(syncRootPath);
  auto node = pathNodes.begin();
  // Only a leading marker is dropped: root C:\Sync with defaultCollection, Docs, a.txt gives
  // C:\Sync\Docs\a.txt, while a later node of that name stays a folder. A list that is empty or
  // holds just the marker gives the root itself.
  if (node != pathNodes.end() && *node == kDefaultCollection) ++node;
  for (; node != pathNodes.end(); ++node) {
    // Checked before joining, since a node such as .. or one holding a separator could otherwise
    // climb or add levels once the path is cleaned.
    if (auto valid = osutil::ValidateWindowsPathSegment(*node); !valid) {
      return zx::fail(valid.error().wrap(fmt::format("invalid notification path node {:?}", *node)));
    }
    elements.push_back(*node);
  }
  // Cleaned again: a clean of a relative path can make a drive-like first name ("a:"), which a
  // second clean reads otherwise.
  return zx::winpath::clean(zx::winpath::join(elements));
}

}  // namespace

zx::Result<std::string> joinNotificationPathNodes(const std::string& syncRootPath,
                                                  const std::vector<std::string>& pathNodes) {
  return joinPathNodes(syncRootPath, pathNodes);
}

zx::Result<EventPaths> processNotificationPathNodes(const ::notification::CloudEvent& event,
                                                    const std::string& syncRootPath) {
  EventPaths paths;
  auto fullNew = joinPathNodes(syncRootPath, event.newpathnodes());
  if (!fullNew) return zx::fail(fullNew.error());
  paths.fullNewPath = std::move(*fullNew);
  // Without old nodes the path must stay empty: joining an empty list would give the sync root,
  // which would then pass for the old location.
  if (!event.oldpathnodes().empty()) {
    auto fullOld = joinPathNodes(syncRootPath, event.oldpathnodes());
    if (!fullOld) return zx::fail(fullOld.error());
    paths.fullOldPath = std::move(*fullOld);
  }
  return paths;
}

}  // namespace zx::skyfold::notification
