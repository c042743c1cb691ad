#pragma once

// The form and reply functions that every route uses: required and optional text fields, the
// user a request names, the checks that keep paths inside the sync roots, and JSON replies.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "provider/shell_extension_interface/httpserver/router.hpp"

namespace zx::skyfold::httpserver {

// Empty or absent: "missing %v argument"; then checkBadUserInput.
zx::Result<std::string> extractNonEmptyString(const Request& r, std::string_view key);
// Empty when absent; a value given must pass checkBadUserInput, and a "backup_dir" must be an
// existing folder.
zx::Result<std::string> extractOptionalString(const Request& r, std::string_view key);
zx::Result<std::shared_ptr<UserContext>> extractUserContext(const Request& r, const UserContextMap& users);
zx::Status checkBadUserInput(std::string_view text);

// A path that a route acts on lies, cleaned and compared without case, under the user's sync
// root; else 400 "path %s is outside the user's sync root".
zx::Status checkPathInSyncRoot(const UserContext& user, std::string_view path);
struct userPath {
  std::shared_ptr<UserContext> user;
  std::string path;
};
// "path" and the user, in this order, the path under that user's sync root.
zx::Result<userPath> extractUserAndPath(const Request& r, const UserContextMap& users);
// "path", required, under the sync root of a running user (for the routes without user_id).
zx::Result<std::string> extractRunningUserPath(const Request& r, const UserContextMap& users);
// The folder lies outside every running user's sync root.
zx::Status checkOutsideSyncRoots(const UserContextMap& users, std::string_view path);

// One JSON text and a line feed, "<", ">" and "&" left as they are.
zx::Status writeJSON(net::HttpResponse& w, const nlohmann::ordered_json& value);
template <class T>
zx::Status writeResponse(net::HttpResponse& w, const T& value) {
  return writeJSON(w, nlohmann::ordered_json(value));
}

// The path relative to the sync root, with forward slashes.
zx::Result<std::string> prettifyPath(const UserContext& user, std::string_view path);

}  // namespace zx::skyfold::httpserver
