#pragma once

// Collection activity logs and subscriptions. The requests are members of Client
// (GetCollectionLogs, GetAllCollectionLogs, SubscribeLogs, SubscribeAll); the log entries come
// back as the server sent them, their payloads still sealed for the log-viewer key.

#include <string_view>

namespace zx::csclient {

// The error of SubscribeLogs without a log-viewer key, which is also its log message.
inline constexpr std::string_view kSubscribeLogsKeyNil = "SubscribeLogs.Log key is nil";

}  // namespace zx::csclient
