#include "provider/shell_extension_interface/httpserver/form.hpp"

#include <fmt/format.h>

#include "common/winpath.hpp"
#include "platform/fs/fs.hpp"

namespace zx::skyfold::httpserver {

zx::Status checkBadUserInput(std::string_view text) {
  if (text.find('\n') != std::string_view::npos) return zx::fail("user input contains newline characters");
  if (text.find('\r') != std::string_view::npos) return zx::fail("user input contains carriage return characters");
  return {};
}

zx::Result<std::string> extractNonEmptyString(const Request& r, std::string_view key) {
  std::string value = r.formValue(key);
  if (value.empty()) return zx::fail(fmt::format("missing {} argument", key));
  if (auto bad = checkBadUserInput(value); !bad) return zx::fail(bad.error());
  return value;
}

zx::Result<std::string> extractOptionalString(const Request& r, std::string_view key) {
  std::string value = r.formValue(key);
  if (value.empty()) return value;
  if (auto bad = checkBadUserInput(value); !bad) return zx::fail(bad.error());
  if (key == "backup_dir") {
    auto info = platform::fs::Stat(value);
    if (!info) return zx::fail(info.error().wrap(fmt::format("Failed to stat backup dir {}", value)));
    if (!info->is_dir) return zx::fail(fmt::format("Backup dir {} is not a directory", value));
  }
  return value;
}

zx::Result<std::shared_ptr<UserContext>> extractUserContext(const Request& r, const UserContextMap& users) {
  auto id = extractNonEmptyString(r, "user_id");
  if (!id) return zx::fail(id.error().wrap("failed to extract user_id from request"));
  auto user = users.Load(*id);
  if (!user || !*user) return zx::fail(fmt::format("user with ID {} not found in users context map", *id));
  return *user;
}

zx::Status checkPathInSyncRoot(const UserContext& user, std::string_view path) {
  if (!winpath::has_prefix(winpath::clean(path), user.UserInfo->SyncRootPath))
    return zx::fail(fmt::format("path {} is outside the user's sync root", path));
  return {};
}

zx::Result<userPath> extractUserAndPath(const Request& r, const UserContextMap& users) {
  auto path = extractNonEmptyString(r, "path");
  if (!path) return zx::fail(path.error());
  auto user = extractUserContext(r, users);
  if (!user) return zx::fail(user.error());
  if (auto inside = checkPathInSyncRoot(**user, *path); !inside) return zx::fail(inside.error());
  return userPath{std::move(*user), std::move(*path)};
}

zx::Result<std::string> extractRunningUserPath(const Request& r, const UserContextMap& users) {
  auto path = extractNonEmptyString(r, "path");
  if (!path) return path;
  const std::string clean = winpath::clean(*path);
  bool inside = false;
  users.Range([&](const std::string&, const std::shared_ptr<UserContext>& user) {
    inside = user && winpath::has_prefix(clean, user->UserInfo->SyncRootPath);
    return !inside;
  });
  if (!inside) return zx::fail(fmt::format("path {} is outside the user's sync root", *path));
  return path;
}

zx::Status checkOutsideSyncRoots(const UserContextMap& users, std::string_view path) {
  const std::string clean = winpath::clean(path);
  bool inside = false;
  users.Range([&](const std::string&, const std::shared_ptr<UserContext>& user) {
    inside = user && (winpath::has_prefix(clean, user->UserInfo->SyncRootPath) ||
                      winpath::has_prefix(user->UserInfo->SyncRootPath, clean));
    return !inside;
  });
  if (inside) return zx::fail(fmt::format("backup dir {} is inside a sync root", path));
  return {};
}

zx::Status writeJSON(net::HttpResponse& w, const nlohmann::ordered_json& value) {
  try {
    w.body = value.dump() + "\n";
  } catch (const nlohmann::json::exception& e) {
    return zx::fail(fmt::format("JSON encoding error: {}", e.what()));
  }
  w.headers.set("Content-Type", "application/json; charset=utf-8");
  return {};
}

zx::Result<std::string> prettifyPath(const UserContext& user, std::string_view path) {
  auto relative = winpath::rel(user.UserInfo->SyncRootPath, path);
  if (!relative) return zx::fail(relative.error().wrap(fmt::format("failed to get relative path for {}", path)));
  return winpath::to_slash(*relative);
}

}  // namespace zx::skyfold::httpserver
