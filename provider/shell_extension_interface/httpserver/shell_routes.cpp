/*
 * Serves the shell extension's requests about one path: its links, and locking and unlocking it.
 * Each handler starts with readTarget, which turns the form fields into a user, a cleaned path and
 * the identity stored at that path. Calls made for the user run under a userCallScope, so they end
 * with the request or with the user. Failures travel back as an httpResult for the router's
 * wrapper to answer; a successful lock or unlock leaves the reply an empty 200.
 */
#include <fmt/format.h>

#include "common/uuid.hpp"
#include "common/winpath.hpp"
#include "provider/drive_interface/drivehttp/operations.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/shell_extension_interface/httpserver/form.hpp"
#include "provider/shell_extension_interface/httpserver/handlers.hpp"
#include "provider/shell_extension_interface/httpserver/placeholder_links.hpp"
#include "provider/shell_extension_interface/httpserver/user_call.hpp"

namespace zx::skyfold::httpserver {
namespace {

// The user and the cleaned path under the user's sync root, with the identity stored there.
struct shellTarget {
  // Shared ownership keeps the user's data alive for as long as the handler works with it.
  std::shared_ptr<UserContext> user;
  std::string path;
  cldapi::EntryInfoRequest entry;
};

// 400 for bad form input or a path outside the user's sync root, 500 without an identity.
httpResult readTarget(const Request& r, const UserContextMap& users, shellTarget& target) {
  auto found = extractUserAndPath(r, users);
  if (!found) return failed(400, found.error());
  target.user = std::move(found->user);
  // The identity lookup, the log and the later calls all use this cleaned form, not the text that
  // was sent.
  target.path = winpath::clean(found->path);
  auto entry = placeholder::EntryInfoFromPath(target.path);
  if (!entry) return failed(500, entry.error().wrap(fmt::format("failed to get placeholder info for path {}", target.path)));
  target.entry = std::move(*entry);
  return ok();
}

httpResult shellExtensionHandlerLockOrUnlockFile(const Request& r, const UserContextMap& users, bool toLock) {
  shellTarget target;
  if (auto read = readTarget(r, users, target); read.err) return read;
  // These names refer into target and copy nothing, so target has to stay in place until the
  // function returns.
  const auto& [user, path, entry] = target;
  const zx::log::Entry log = user->LogEntry.WithField("path", path)
                                 .WithField("userID", user->UserInfo->UserID)
                                 .WithField("lockSource", "shell_extension");
  // For the user's default collection the request counts as done: the caller gets 200 and no lock
  // call is made.
  if (entry.Info.CollUUID == user->UserInfo->DefaultCollUUID) {
    log.Info("Skipping lock/unlock for file in default collection");
    return ok();
  }
  // Must stay a named local until the call below returns, because its destruction ends the
  // context.
  const userCallScope scope(r.ctx, user->Ctx);
  // The same flag picks the function here and the "/lock" or "/unlock" path below; the two must
  // stay in step.
  const auto& call = toLock ? user->DriveFuncs.CallHTTPLock : user->DriveFuncs.CallHTTPUnlock;
  if (auto done = drivehttp::lockOperationRequest(scope.ctx(), entry.Info.CollUUID, entry.Info.EntryUUID, call,
                                                  user->UserInfo->UserID, user->ZxConfig.DriveDaemonAddr,
                                                  toLock ? "/lock" : "/unlock");
      !done)
    return failed(500, done.error().wrap(fmt::format("failed to lock or unlock file {}", path)));
  log.WithField("toLock", toLock).Info("lock/unlock file succeeded");
  return ok();
}

}  // namespace

httpResult shellExtensionHandler(net::HttpResponse& w, const Request& r, const UserContextMap& users,
                                 const zx::log::Entry&) {
  shellTarget target;
  if (auto read = readTarget(r, users, target); read.err) return read;
  const auto& [user, path, entry] = target;
  const LinkedEntry linked{httptype::ConvertToHTTPEntryInfo(entry), user->ZxConfig.DriveDaemonAddr,
                           user->ZxConfig.LocalWebappAddress};
  // The lambda runs at once and limits the scope to making the links, so its context has ended
  // before the reply is written.
  auto links = [&] {
    const userCallScope scope(r.ctx, user->Ctx);
    return GeneratePlaceholderURL(scope.ctx(), user->UserInfo->SyncRootPath, path, user->UserInfo->UserID, linked);
  }();
  if (!links) return failed(500, links.error().wrap("failed to generate placeholder URL"));
  // Only the share link is taken away for the downloads folder; the other links stay. The user's
  // collection ID is formatted to text for this comparison, unlike in the lock handler, which
  // compares the IDs directly.
  if (isDownloadsFolder(path, user->UserInfo->SyncRootPath, linked.Info.CollUUID,
                        uuid::format(user->UserInfo->DefaultCollUUID)))
    links->ShareURL.clear();
  // If this fails, the wrapper puts an error reply in place of w, so no half-written answer is
  // sent.
  if (auto written = writeResponse(w, *links); !written)
    return failed(500, written.error().wrap("failed to write placeholder URL"));
  return ok();
}

httpResult shellExtensionHandlerLockFile(net::HttpResponse&, const Request& r, const UserContextMap& users,
                                         const zx::log::Entry&) {
  return shellExtensionHandlerLockOrUnlockFile(r, users, true);
}

httpResult shellExtensionHandlerUnlockFile(net::HttpResponse&, const Request& r, const UserContextMap& users,
                                           const zx::log::Entry&) {
  return shellExtensionHandlerLockOrUnlockFile(r, users, false);
}

}  // namespace zx::skyfold::httpserver
