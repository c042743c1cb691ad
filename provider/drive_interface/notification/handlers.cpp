#include "provider/drive_interface/notification/handlers.hpp"

#include <string_view>

#include "proto/notification.pb.h"
#include "provider/drive_interface/notification/cloud_lock.hpp"
#include "provider/drive_interface/notification/delete_events.hpp"
#include "provider/drive_interface/notification/grant_events.hpp"
#include "provider/drive_interface/notification/router.hpp"

namespace zx::skyfold::notification {

namespace {
void notHandled(std::string_view kind, const zx::log::Entry& log) {
  log.WithField("notificationType", std::string(kind)).Error("[Notification] no handler for this notification, dropped");
}
}  // namespace

zx::Status NotificationHandlers::CloudEvents(const ::notification::Notification& n, const std::string& trace,
                                             UserContext& user, const zx::log::Entry& log) {
  return handleCloudEvents(n, user, trace, log);
}
zx::Status NotificationHandlers::Reconnect(const std::string&, UserContext&, const zx::log::Entry& log) {
  notHandled("RECONNECT", log);
  return {};
}
zx::Status NotificationHandlers::OpenPath(const ::notification::OpenPathEvent&, UserContext&,
                                          const zx::log::Entry& log) {
  notHandled("OPENPATH", log);
  return {};
}
zx::Status NotificationHandlers::CloudLock(const ::notification::CloudLockEvent& event, const std::string& trace,
                                           UserContext& user, const zx::log::Entry& log) {
  return handleCloudLockEvent(event, user, trace, log);
}
void NotificationHandlers::NodeGrant(const ::notification::Notification& n, UserContext& user,
                                     const zx::log::Entry& log) {
  handleNodeGrantEvents(n, user, log);
}
void NotificationHandlers::AclNodeUnshare(const ::notification::Notification& n, UserContext& user,
                                          const zx::log::Entry& log) {
  handleACLNodeUnshareEvents(n, user, log);
}
void NotificationHandlers::DeleteLink(const ::notification::Notification& n, UserContext& user,
                                      const zx::log::Entry& log) {
  handleDeleteLinkEvents(n, user, log);
}

NotificationHandlers& DefaultHandlers() {
  static NotificationHandlers handlers;
  return handlers;
}

}  // namespace zx::skyfold::notification
