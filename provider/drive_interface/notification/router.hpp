#pragma once

// Cloud events of one notification routed to local paths under the user's sync root and on to
// the handler of each event's type, after the checks every type shares.

#include <string>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/drive_interface/notification/event.hpp"
#include "provider/drive_interface/notification/handlers.hpp"

namespace zx::skyfold::notification {

// The handler of each event type. Until a type has its handler, the default reports the
// dropped event at error level.
class EventHandlers {
 public:
  explicit EventHandlers(zx::Clock& clock = zx::Clock::system()) : clock_(&clock) {}
  virtual ~EventHandlers() = default;
  using Args = const ProcessedEvent&;
  // `fullPath` is the event's FullPath(), made once by the router.
  virtual zx::Status Create(Args e, const std::string& fullPath, UserContext& user, const std::string& trace,
                            const zx::log::Entry& log);
  virtual zx::Status UpdateFile(Args e, UserContext& user, const std::string& trace, const zx::log::Entry& log);
  virtual zx::Status Rename(Args e, const std::string& fullPath, UserContext& user, const std::string& trace,
                            const zx::log::Entry& log);
  virtual zx::Status Move(Args e, UserContext& user, const std::string& trace, const zx::log::Entry& log);
  virtual zx::Status Delete(Args e, UserContext& user, const std::string& trace, const zx::log::Entry& log);
  virtual zx::Status Share(Args e, UserContext& user, const std::string& trace, const zx::log::Entry& log);
  virtual zx::Status Lock(Args e, UserContext& user, const std::string& trace, const zx::log::Entry& log);
  virtual zx::Status Unlock(Args e, UserContext& user, const std::string& trace, const zx::log::Entry& log);
  virtual void HardFail(Args e, const std::string& fullNewPath, UserContext& user, const std::string& trace,
                        const zx::log::Entry& log);
  // The open handling's decision for a file whose local creation the server just confirmed.
  virtual zx::Status OpenFileCompletion(const std::string& fullPath, UserContext& user, const std::string& trace,
                                        const std::string& lockSource, const zx::log::Entry& log,
                                        const cldapi::EntryInfoRequest& entryInfo);

 private:
  zx::Clock* clock_;
};

EventHandlers& DefaultEventHandlers();

// Routes every cloud event of the notification; a failing event is logged and skipped.
zx::Status handleCloudEvents(const ::notification::Notification& n, UserContext& user, const std::string& trace,
                             const zx::log::Entry& logEntry, EventHandlers& handlers = DefaultEventHandlers());

// The local path of a cloud-locked user's UPDATE_FILE: the placeholder standing for the entry
// during the lock, when there is one.
std::string resolveCloudLockedPath(UserContext& user, const ::notification::CloudEvent& event,
                                   const std::string& fullNewPath, const zx::log::Entry& logEntry);

zx::Status handleCloudEvent(const ProcessedEvent& e, UserContext& user, const std::string& trace,
                            const zx::log::Entry& logEntry, EventHandlers& handlers = DefaultEventHandlers());
zx::Status handleEventWithBaseDirPath(const ProcessedEvent& e, const std::string& fullPath, UserContext& user,
                                      const std::string& trace, const zx::log::Entry& logEntry,
                                      EventHandlers& handlers = DefaultEventHandlers());

}  // namespace zx::skyfold::notification
