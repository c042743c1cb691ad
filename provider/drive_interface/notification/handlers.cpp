/*
 * Forwards each kind of notification from a virtual method to the free function that does the
 * work, so a subclass can replace one kind and keep the rest. The class holds no state: all that a
 * handler is given arrives as arguments. Statuses pass back unchanged, while the grant, unshare
 * and link deletion methods return nothing, so their caller learns of no failure.
 */
#include "provider/drive_interface/notification/handlers.hpp"

#include "proto/notification.pb.h"
#include "provider/drive_interface/notification/cloud_lock.hpp"
#include "provider/drive_interface/notification/delete_events.hpp"
#include "provider/drive_interface/notification/grant_events.hpp"
#include "provider/drive_interface/notification/open_path.hpp"
#include "provider/drive_interface/notification/reconnect.hpp"
#include "provider/drive_interface/notification/router.hpp"

namespace zx::skyfold::notification {

// The trace comes before the user here but after it in the free function; their types differ, so a
// swap does not compile.
zx::Status NotificationHandlers::CloudEvents(const ::notification::Notification& n, const std::string& trace,
                                             UserContext& user, const zx::log::Entry& log) {
  return handleCloudEvents(n, user, trace, log);
}
zx::Status NotificationHandlers::Reconnect(const std::string& trace, UserContext& user, const zx::log::Entry& log) {
  return handleReconnectNotification(user, trace, log);
}
zx::Status NotificationHandlers::OpenPath(const ::notification::OpenPathEvent& event, UserContext& user,
                                          const zx::log::Entry& log) {
  return handleOpenPathEvent(event, user, log);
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
  // Built on the first call, thread-safe by the language's rules, then shared by all callers, who
  // must not delete it.
  static NotificationHandlers handlers;
  return handlers;
}

}  // namespace zx::skyfold::notification
