#include "provider/drive_interface/notification/navigation.hpp"

#include "common/trim.hpp"
#include "common/winpath.hpp"
#include "proto/explorer.pb.h"
#include "provider/drive_interface/notification/log_tag.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/usercontext/trackers.hpp"

namespace zx::skyfold::notification {

zx::Status handleNavigationMessage(std::string_view message, const usercontext::UserContextMap& usersContext,
                                   const zx::log::Entry& logEntry) {
  explorer::NavigationEvent event;
  if (!event.ParseFromArray(message.data(), static_cast<int>(message.size()))) {
    return zx::fail("failed to unmarshal explorer navigation event");
  }
  const std::string_view given = zx::TrimSpace(event.path());
  if (given.empty()) return zx::fail("navigation event path is empty");
  const std::string path = zx::winpath::clean(given);
  const zx::log::Entry log = logEntry.WithField("path", path);
  log.Debug(tagged(kExplorerNavigationTag, "received navigation event"));

  auto user = usercontext::GetUserContextForPath(usersContext, path, log);
  if (!user) {
    if (user.error().is(usercontext::ErrNoUserContextFoundForPath)) {
      log.Debug(tagged(kExplorerNavigationTag, "no user context found for path, skipping"));
      return {};
    }
    return zx::fail(user.error().wrap("failed to get user context for navigation path"));
  }
  const bool isViewOnly = (*user)->Trackers->PathToIsViewOnly->Has(path);
  const bool isCloudLocked = (*user)->IsCloudLocked();
  if (!isViewOnly && !isCloudLocked) return {};
  const std::string reason(isCloudLocked ? kRedirectCloudLocked : kRedirectViewOnly);
  if (auto opened = placeholder::LocalPathToBrowser(path, **user, log, {reason}); !opened) {
    return zx::fail(opened.error().wrap("failed to open view-only path in browser"));
  }
  return {};
}

}  // namespace zx::skyfold::notification
