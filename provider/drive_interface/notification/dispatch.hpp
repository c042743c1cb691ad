#pragma once

// One frame of the drive client's push notifications: decoded and handed to its handler.

#include <string_view>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/drive_interface/notification/handlers.hpp"

namespace zx::skyfold::notification {

// Decodes a frame into `into`, which parsing first clears: a message kept from frame to frame
// reuses the room its strings and events took.
zx::Status unmarshalNotification(std::string_view message, ::notification::Notification& into);

// Decodes, traces and dispatches one frame; the error of a handler that reports one.
zx::Status handleNotification(std::string_view message, UserContext& user, const zx::log::Entry& logEntry,
                              NotificationHandlers& handlers = DefaultHandlers());

}  // namespace zx::skyfold::notification
