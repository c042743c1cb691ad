#include "provider/shell_extension_interface/httpserver/restore.hpp"

#include "provider/shell_extension_interface/httpserver/form.hpp"
#include "provider/shell_extension_interface/httpserver/handlers.hpp"

namespace zx::skyfold::httpserver {

httptype::RestoreResponse httpPerformRestore(const zx::Context& ctx, usercontext::UserContext& user,
                                             const std::string& path, const zx::log::Entry& log,
                                             const std::vector<placeholder::RestoreOption>& options) {
  const std::pair<std::string, std::string> key{"restore", path};
  if (!user.DashboardJobTracker.StoreIfAbsent(key, {}))
    return {.ErrorMessage = "Restore already in progress for this path", .HTTPStatus = 400};
  struct release {
    usercontext::UserContext& user;
    const std::pair<std::string, std::string>& key;
    ~release() { user.DashboardJobTracker.Delete(key); }
  } releaseOnExit{user, key};
  auto restored = placeholder::PerformRestore(ctx, user, path, "[HTTP Restore] ", log, options);
  httptype::RestoreResponse response{.BackUpPath = restored.BackupPath, .IsCloudLocked = user.IsCloudLocked()};
  if (restored.Err) {
    response.ErrorMessage = restored.Err->message();
    response.HTTPStatus = 500;
  }
  return response;
}

httpResult restoreHandler(net::HttpResponse& w, const Request& r, const UserContextMap& users, const zx::log::Entry&) {
  auto target = extractUserAndPath(r, users);
  if (!target) return failed(400, target.error());
  const auto& [user, path] = *target;
  auto backupDir = extractOptionalString(r, "backup_dir");
  if (!backupDir) return failed(400, backupDir.error());
  if (!backupDir->empty())
    if (auto outside = checkOutsideSyncRoots(users, *backupDir); !outside) return failed(400, outside.error());
  const zx::log::Entry log = user->LogEntry.WithField("path", path).WithField("userID", user->UserInfo->UserID);

  std::vector<placeholder::RestoreOption> options;
  if (!backupDir->empty()) options.push_back(placeholder::WithBackUpDir(*backupDir));
  options.push_back(placeholder::WithOpenParentAfterRestore(true));
  auto response = httpPerformRestore(r.ctx, *user, path, log, options);
  if (!response.ErrorMessage.empty()) return failed(response.HTTPStatus, zx::Error(response.ErrorMessage));
  if (auto written = writeResponse(w, response); !written)
    return failed(500, written.error().wrap("failed to write restore response"));
  return ok();
}

}  // namespace zx::skyfold::httpserver
