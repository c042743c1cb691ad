#include "provider/drive_interface/notification/dispatch.hpp"

#include <string>

#include "proto/notification.pb.h"
#include "provider/logging/trace.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::notification {

using ::notification::Notification;

zx::Status unmarshalNotification(std::string_view message, Notification& into) {
  // Proto3 parsing refuses a text field that is not valid UTF-8 and keeps unknown enum numbers.
  if (!into.ParseFromArray(message.data(), static_cast<int>(message.size()))) {
    return zx::fail(zx::Error("failed to parse the frame as a notification")
                        .wrap("Error unmarshalling async job notification"));
  }
  return {};
}

zx::Status handleNotification(std::string_view message, UserContext& user, const zx::log::Entry& logEntry,
                              NotificationHandlers& handlers) {
  // A frame of a burst is shaped like the one before it: decoded into the thread's message of
  // that frame, it takes none of the twenty-odd allocations a new message and its strings cost.
  // No handler keeps the message beyond its call.
  thread_local Notification n;
  if (auto decoded = unmarshalNotification(message, n); !decoded) {
    return zx::fail(decoded.error().wrap("Error unmarshalling notification"));
  }
  auto trace = logging::RandomTrace(logging::TracePrefixNotification);
  if (!trace) return zx::fail(trace.error().wrap("failed to generate random trace"));
  const zx::log::Entry log = logEntry.WithField("trace", *trace);

  switch (static_cast<int>(n.type())) {
    case Notification::ASYNCJOB:
      log.WithField("notificationType", static_cast<std::int64_t>(n.type()))
          .Info("[Notification] Received async job notification");
      return {};
    case Notification::CLOUDEVENT:
      return handlers.CloudEvents(n, *trace, user, log);
    case Notification::RECONNECT:
      return handlers.Reconnect(*trace + "-reconnect", user, log);
    case Notification::OPENPATH:
      for (const auto& event : n.open_path_events()) {
        if (auto handled = handlers.OpenPath(event, user, log); !handled) return handled;
      }
      return {};
    case Notification::CLOUDLOCK:
      for (const auto& event : n.cloud_lock_events()) {
        if (auto handled = handlers.CloudLock(event, *trace, user, log); !handled) return handled;
      }
      return {};
    case Notification::NODE_GRANT:
      handlers.NodeGrant(n, user, log);
      return {};
    case Notification::DISCONNECT:
      if (!user.EnableDisconnectReconnect) {
        log.Info("[Notification] Disconnect/reconnect feature is disabled, skipping disconnect");
        return {};
      }
      if (auto disconnected = user.SyncRootDisconnect(*trace + "-disconnect", log); !disconnected) {
        return zx::fail(disconnected.error().wrap("failed to disconnect sync root"));
      }
      return {};
    case Notification::ACL_NODE_UNSHARE:
      handlers.AclNodeUnshare(n, user, log);
      return {};
    case Notification::DELETE_LINK:
      handlers.DeleteLink(n, user, log);
      return {};
    default:
      log.WithField("notificationType", static_cast<std::int64_t>(n.type()))
          .Error("[Notification] Unknown notification type");
      return {};
  }
}

}  // namespace zx::skyfold::notification
