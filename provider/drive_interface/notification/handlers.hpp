#pragma once

// What the dispatch hands each kind of notification to. The handlers of the event kinds live in
// their own files; tests put their own in place of some.

#include <string>

#include "common/error.hpp"
#include "common/log/logger.hpp"

namespace notification {
class Notification;
class OpenPathEvent;
class CloudLockEvent;
}  // namespace notification

namespace zx::skyfold::usercontext {
struct UserContext;
}

namespace zx::skyfold::notification {

using usercontext::UserContext;

class NotificationHandlers {
 public:
  virtual ~NotificationHandlers() = default;
  virtual zx::Status CloudEvents(const ::notification::Notification& n, const std::string& trace, UserContext& user,
                                 const zx::log::Entry& log);
  virtual zx::Status Reconnect(const std::string& trace, UserContext& user, const zx::log::Entry& log);
  virtual zx::Status OpenPath(const ::notification::OpenPathEvent& event, UserContext& user,
                              const zx::log::Entry& log);
  virtual zx::Status CloudLock(const ::notification::CloudLockEvent& event, const std::string& trace,
                               UserContext& user, const zx::log::Entry& log);
  virtual void NodeGrant(const ::notification::Notification& n, UserContext& user, const zx::log::Entry& log);
  virtual void AclNodeUnshare(const ::notification::Notification& n, UserContext& user, const zx::log::Entry& log);
  virtual void DeleteLink(const ::notification::Notification& n, UserContext& user, const zx::log::Entry& log);
};

// The handlers the provider runs with.
NotificationHandlers& DefaultHandlers();

}  // namespace zx::skyfold::notification
