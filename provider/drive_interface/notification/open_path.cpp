#include "provider/drive_interface/notification/open_path.hpp"

#include <ctime>

#include <fmt/format.h>

#include "common/winpath.hpp"
#include "proto/notification.pb.h"
#include "provider/drive_interface/notification/event.hpp"
#include "provider/drive_interface/notification/log_tag.hpp"
#include "provider/osutil/launch.hpp"
#include "provider/usercontext/trackers.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::notification {

namespace {

constexpr std::string_view kCloudLockedPrefix = "ZX_cloudlocked";

// The nodes of a cloud-locked open: the root's and the file's under its copy name, so that the
// copy lands directly under the sync root. Empty (and logged) when the target is no file.
zx::Result<PathNodes> cloudLockedNodes(const PathNodes& nodes, UserContext& user, const zx::log::Entry& log) {
  const auto& last = nodes[nodes.size() - 1];
  if (!isCloudLockedOpenPathFileTarget(nodes)) {
    log.WithField("lastNodeName", last.name())
        .WithField("fsType", last.fstype())
        .Info(tagged(kExplorerNavigationTag, "cloud lock open path: last entry is not a file, skipping"));
    return PathNodes();
  }
  ::notification::PathNodeInfo copy = last;
  copy.set_name(cloudLockedCopyName(last.name(), user.Ctx.clock().now()));
  log.WithField("modifiedName", copy.name())
      .Info(tagged(kExplorerNavigationTag, "User is in cloud lock, modifying final path node name to indicate temp file"));
  const std::string copyPath = zx::winpath::join({user.UserInfo->SyncRootPath, copy.name()});
  auto entryID = idFromBytes(copy.entryuuid());
  if (!entryID) {
    return zx::fail(zx::Error(fmt::format(
        "failed to convert entry UUID bytes to UUID for the last path node, entryUUID received: {}",
        rawBytes(copy.entryuuid()))));
  }
  // A later open of the same file makes a newer copy; the older one stays on disk.
  user.CloudLockedPlaceholderMap.Store(zx::uuid::format(*entryID), copyPath);
  log.WithField("entryUUID", zx::uuid::format(*entryID))
      .WithField("cloudLockedPath", copyPath)
      .Info(tagged(kExplorerNavigationTag, "Registered cloud-locked placeholder mapping"));
  PathNodes shortened;
  *shortened.Add() = nodes[0];
  *shortened.Add() = std::move(copy);
  return shortened;
}

// A program, script or shortcut that another user shared would run at one click in the web
// application; it is shown in Explorer instead, where opening it is the user's own act.
zx::Status openForTheUser(const std::string& finalPath, UserContext& user, const zx::log::Entry& log) {
  if (osutil::IsRunByWindows(finalPath)) {
    log.WithField("finalPath", finalPath)
        .Warn("[Notification] file would run as a program, showing it in Explorer instead of opening it");
    return osutil::StartExplorerSelectingPath(finalPath);
  }
  const auto& open = user.StartDefaultAppOnPath;
  return open ? open(finalPath) : osutil::StartDefaultAppOnPath(finalPath);
}

}  // namespace

bool isCloudLockedOpenPathFileTarget(const PathNodes& pathNodesInfo) {
  return !pathNodesInfo.empty() && pathNodesInfo[pathNodesInfo.size() - 1].fstype() == "FILE";
}

std::string cloudLockedCopyName(std::string_view name, zx::Clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char stamp[sizeof "20250303_140509"];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return fmt::format("{}_{}_{}", kCloudLockedPrefix, stamp, name);
}

zx::Status handleOpenPathEvent(const ::notification::OpenPathEvent& openPathEvent, UserContext& userContext,
                               const zx::log::Entry& logEntry) {
  const std::string& syncRoot = userContext.UserInfo->SyncRootPath;
  const PathNodes* nodes = &openPathEvent.path_nodes_info();
  PathNodes cloudLocked;
  if (userContext.IsCloudLocked() && nodes->size() > 1) {
    auto shortened = cloudLockedNodes(*nodes, userContext, logEntry);
    if (!shortened) return zx::fail(shortened.error());
    if (shortened->empty()) return {};
    cloudLocked = std::move(*shortened);
    nodes = &cloudLocked;
  }
  auto finalPath = buildPathPlaceholders(syncRoot, *nodes, logEntry);
  if (!finalPath) return zx::fail(finalPath.error());
  const zx::log::Entry log = logEntry.WithField("finalPath", *finalPath);
  if (userContext.IsPathIgnored(*finalPath)) {
    log.Info("[Notification] path is ignored, skipping open path event");
    return {};
  }
  log.Info("[Notification] proceeding to open path event");
  if (userContext.IsCloudLocked()) {
    log.Info("[Notification] process is cloud locked, enabling add ACL on the sync root to allow file edit");
    if (auto enabled = userContext.Trackers->EnableAddACL(syncRoot, log); !enabled) {
      return zx::fail(enabled.error().wrap("failed to EnableAddACL"));
    }
  }
  return openForTheUser(*finalPath, userContext, log);
}

}  // namespace zx::skyfold::notification
