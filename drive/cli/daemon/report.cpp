/*
 * Turns a loopback request into an event for the crash reporter, taking its URL from targetPath so
 * that the query is already cut off.
 */
#include "drive/cli/daemon/report.hpp"

#include "drive/filesync_daemon/sentryagent/sentryagent.hpp"

namespace zx::daemon {

std::string_view targetPath(const net::HttpRequest& request) {
  std::string_view target = request.target;
  // Without a '?' find gives npos and the whole target stays; "/ping?a=1" becomes "/ping".
  return target.substr(0, target.find('?'));
}

bool reportRequest(std::string_view level, std::string_view message, std::string_view userID,
                   const net::HttpRequest& request) {
  sentryagent::RequestInfo info;
  info.method = request.method;
  info.url = std::string(targetPath(request));
  for (const auto& [name, value] : request.headers.fields()) info.headers.emplace(name, value);
  return sentryagent::CaptureEvent(sentryagent::NewSentryZXEvent(level, message, userID, info));
}

}  // namespace zx::daemon
