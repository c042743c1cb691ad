/*
 * Makes a newly granted node show up locally. Each event's path nodes become a path under the sync
 * root; if nothing exists there, a folder placeholder is created from the event's identity,
 * otherwise the folder and the placeholder folders beneath it are set to populate on demand. Both
 * routes use NodeGrantRefresh as the state or cause. Failures while refreshing existing folders
 * are only logged, while failures on the creation route travel up to handleNodeGrantEvents, which
 * logs them and goes on with the next event.
 */
#include "provider/drive_interface/notification/grant_events.hpp"

#include <fmt/format.h>

#include "common/rfc3339.hpp"
#include "common/winpath.hpp"
#include "provider/drive_interface/notification/log_tag.hpp"
#include "platform/fs/fs.hpp"
#include "proto/notification.pb.h"
#include "provider/drive_interface/notification/event.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/osutil/probes.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::notification {

namespace {

constexpr std::string_view kNodeGrantTag = "[NODE_GRANT] ";

zx::Result<zx::uuid::Bytes> parseUUID(const std::string& bytes, std::string_view failure) {
  auto id = idFromBytes(bytes);
  if (!id) return zx::fail(id.error().wrap(failure));
  return id;
}

// Builds the identity for the new placeholder. The parent, entry and maintainer ids are all
// mandatory, and the linked collection fields stay at their initial values.
zx::Result<cldapi::EntryInfoRequest> aclNodeIdentity(const ::notification::NodeGrantEvent& event,
                                                     const zx::uuid::Bytes& collUUID) {
  auto parent = parseUUID(event.parentuuid(), "failed to parse parent UUID");
  if (!parent) return zx::fail(parent.error());
  auto entry = parseUUID(event.entryuuid(), "failed to parse entry UUID");
  if (!entry) return zx::fail(entry.error());
  auto maintainer = parseUUID(event.maintaineruuid(), "failed to parse maintainer UUID");
  if (!maintainer) return zx::fail(maintainer.error());
  // An ACL node is its own maintainer, so differing ids mean the event describes some other entry,
  // and no folder may be made from it.
  if (*maintainer != *entry) return zx::fail("expected entryUUID to be equal to maintainerUUID for acl node");
  // Unlike in parseLastLocalFSUpdate, a time without a zone is refused here: a date with 10:00:00
  // fails, the same with 10:00:00Z passes.
  auto updated = zx::rfc3339::parse(event.lastlocalfsupdate(), zx::rfc3339::Zone::required);
  if (!updated) return zx::fail(updated.error().wrap("failed to parse lastLocalFSUpdate"));
  cldapi::EntryInfoRequest identity;
  identity.DriveFSType = "DIR";
  auto& info = identity.Info;
  info.CollUUID = collUUID;
  info.ParentUUID = *parent;
  info.EntryUUID = *entry;
  info.MaintainerUUID = *maintainer;
  info.LastLocalFSUpdate = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*updated);
  info.Version.assign(event.version().begin(), event.version().end());
  info.HasBeenCreatedOnServer = "1";
  return identity;
}

// Each folder before its contents, in lexical order; an error ends only the affected folder.
void markForPopulation(const std::string& folder, UserContext& user, const zx::log::Entry& logEntry) {
  auto entries = platform::fs::ReadDir(folder);
  if (!entries) {
    logEntry.WithError(entries.error()).WithField("path", folder).Error("[Permission Update] Error accessing path");
    return;
  }
  for (const auto& entry : *entries) {
    const std::string path = zx::winpath::join({folder, entry.name});
    const zx::log::Entry log = logEntry.WithField("path", path);
    // With entries a, b.tmp and c in that order, where b.tmp is an ignored file, folder a is
    // handled and c is not visited.
    if (user.IsPathIgnored(path)) {
      // A skipped file ends the visit of its folder, as a skipped folder ends its own.
      log.Info("[Permission Update] Path is ignored, skipping");
      if (entry.is_dir) continue;
      return;
    }
    if (!entry.is_dir) continue;
    auto isPlaceholder = placeholder::IsPlaceholderFromPath(path);
    if (!isPlaceholder) {
      log.WithError(isPlaceholder.error()).Error("[Permission Update] Failed to check if path is placeholder");
      continue;
    }
    // The walk does not descend into a plain folder, so a placeholder folder lying inside one is
    // left as it is.
    if (!*isPlaceholder) {
      log.Info("[Permission Update] Path is not a placeholder, skipping");
      continue;
    }
    log.Info("[Permission Update] Setting population on-demand");
    // Must succeed before the descent: on failure the subtree is left alone and the loop goes on
    // with the next sibling.
    if (auto enabled = placeholder::EnablePopulationOnDemandFromPath(
            user, path, {placeholder::WithCause(usercontext::TransferState::NodeGrantRefresh)});
        !enabled) {
      log.WithError(enabled.error()).Error("[Permission Update] Failed to enable population on demand");
      continue;
    }
    // Passes logEntry rather than log, so that each level sets the path field on the walk's base
    // entry and not on its parent's.
    markForPopulation(path, user, logEntry);
  }
}

zx::Status handleNodeGrantEvent(const ::notification::NodeGrantEvent& event, UserContext& user,
                                const zx::log::Entry& logEntry) {
  auto collUUID = parseUUID(event.colluuid(), "failed to parse collection UUID");
  if (!collUUID) return zx::fail(collUUID.error());
  const zx::log::Entry log = logEntry.WithField("collUUID", zx::uuid::format(*collUUID));
  const std::vector<std::string> nodes(event.path_nodes().begin(), event.path_nodes().end());
  auto nodePath = joinNotificationPathNodes(user.UserInfo->SyncRootPath, nodes);
  if (!nodePath) return zx::fail(nodePath.error().wrap("failed to build node grant path"));
  // A failed check is an error rather than a no: taking it for absent would try to create a
  // placeholder where something may already be.
  auto exists = osutil::Exists(*nodePath);
  if (!exists) return zx::fail(exists.error().wrap("failed to check if node path exists"));
  if (*exists) {
    if (auto handled = handleNodeGrantEventAlreadyExist(*nodePath, user, log); !handled) {
      return zx::fail(handled.error().wrap("failed to handle node grant event for existing path"));
    }
    return {};
  }
  if (auto handled = handleNodeGrantNoBaseName(event, *nodePath, user, log); !handled) {
    return zx::fail(handled.error().wrap("failed to handle node grant event for new path"));
  }
  return {};
}

}  // namespace

zx::Status handleNodeGrantNoBaseName(const ::notification::NodeGrantEvent& event, const std::string& nodePath,
                                     UserContext& user, const zx::log::Entry& logEntry) {
  const zx::log::Entry log = logEntry.WithField("nodePath", nodePath);
  log.Info(tagged(kNodeGrantTag, " Handling node grant event for new path"));
  const std::string parent = zx::winpath::dir(nodePath);
  auto parentThere = osutil::Exists(parent);
  if (!parentThere) return zx::fail(parentThere.error().wrap("failed to check if node dir path exists"));
  // The placeholder needs an existing folder to hold it. A missing parent counts as handled, not
  // as an error, and no parent folders are created.
  if (!*parentThere) {
    log.Info(tagged(kNodeGrantTag, "Node directory path does not exist, skipping placeholder creation"));
    return {};
  }
  auto collUUID = parseUUID(event.colluuid(), "failed to parse collection UUID");
  if (!collUUID) return zx::fail(collUUID.error());
  // This check sits on the creation route only: an existing folder of the default collection still
  // has its population refreshed.
  if (*collUUID == user.UserInfo->DefaultCollUUID) {
    log.Info(tagged(kNodeGrantTag, "Node is under default collection, skipping placeholder creation"));
    return {};
  }
  auto identity = aclNodeIdentity(event, *collUUID);
  if (!identity) return zx::fail(identity.error());
  placeholder::CreatePlaceholderRequest request{.EntryInfo = *identity, .RelativeName = zx::winpath::base(nodePath)};
  if (auto created = placeholder::CreateAPlaceholder(parent, request, log); !created) {
    return zx::fail(created.error().wrap("failed to CreateAPlaceholder"));
  }
  log.WithField("entryInfo", cldapi::String(*identity)).Info(tagged(kNodeGrantTag, "Created placeholder for new ACL node path"));
  // Stored only once the placeholder has been created, so a failed creation records no state for
  // the path here.
  user.DirStateTracker->Store(nodePath, usercontext::TransferState::NodeGrantRefresh);
  return {};
}

// Applies to the granted folder itself the checks that markForPopulation makes for its children,
// since that walk starts one level below. Failures are logged and still return success, so a
// folder that cannot be read does not turn the grant into an error.
zx::Status handleNodeGrantEventAlreadyExist(const std::string& nodePath, UserContext& user,
                                            const zx::log::Entry& logEntry) {
  const zx::log::Entry log = logEntry.WithField("collectionPath", nodePath);
  log.Info("[Permission Update] Handling node grant event");
  // The walk's first visit is the node's own folder.
  if (user.IsPathIgnored(nodePath)) {
    log.WithField("path", nodePath).Info("[Permission Update] Path is ignored, skipping");
    return {};
  }
  auto isPlaceholder = placeholder::IsPlaceholderFromPath(nodePath);
  if (!isPlaceholder) {
    log.WithError(isPlaceholder.error()).Error("[Permission Update] Failed to check if path is placeholder");
    return {};
  }
  auto info = platform::fs::Stat(nodePath);
  if (!info) {
    log.WithError(info.error()).Error("[Permission Update] Error accessing path");
    return {};
  }
  // A granted node that is a file has nothing to populate, so it ends here without a log line.
  if (!info->is_dir) return {};
  if (!*isPlaceholder) {
    log.Info("[Permission Update] Path is not a placeholder, skipping");
    return {};
  }
  log.Info("[Permission Update] Setting population on-demand");
  if (auto enabled = placeholder::EnablePopulationOnDemandFromPath(
          user, nodePath, {placeholder::WithCause(usercontext::TransferState::NodeGrantRefresh)});
      !enabled) {
    log.WithError(enabled.error()).Error("[Permission Update] Failed to enable population on demand");
    return {};
  }
  markForPopulation(nodePath, user, log);
  return {};
}

void handleNodeGrantEvents(const ::notification::Notification& n, UserContext& user, const zx::log::Entry& logEntry) {
  for (const auto& event : n.node_grant_events()) {
    // One failing event does not stop the others: with three events and a bad id in the second,
    // the third is still handled.
    if (auto handled = handleNodeGrantEvent(event, user, logEntry); !handled) {
      logEntry.WithError(handled.error()).Error("Error handling node grant event");
    }
  }
}

}  // namespace zx::skyfold::notification
