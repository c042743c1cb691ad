// The listings of a user's state held in memory. Each walks one member of the user's context
// once, without a lock across the walk, and answers its records as JSON, or a fixed sentence
// when there are none. Nothing is changed.

#include <fmt/format.h>

#include "common/uuid.hpp"
#include "common/winpath.hpp"
#include "provider/shell_extension_interface/httpserver/form.hpp"
#include "provider/shell_extension_interface/httpserver/handlers.hpp"
#include "provider/usercontext/trackers.hpp"

namespace zx::skyfold::httpserver {
namespace {

using Json = nlohmann::ordered_json;

// The user a listing reads; its failure answers 400 wrapped as the route says.
httpResult lookUp(const Request& r, const UserContextMap& users, std::shared_ptr<UserContext>& user,
                  const char* context = "failed to extract user context") {
  auto found = extractUserContext(r, users);
  if (!found) return failed(400, found.error().wrap(context));
  user = std::move(*found);
  return ok();
}

// A list inside a record with no elements is null.
Json listOrNull(const std::vector<std::string>& items) { return items.empty() ? Json(nullptr) : Json(items); }

// The records as JSON, or the sentence as plain text when there are none.
httpResult answer(net::HttpResponse& w, const Json& records, std::string_view whenEmpty) {
  if (records.empty()) {
    w.body = std::string(whenEmpty);
    w.headers.set("Content-Type", "text/plain; charset=utf-8");
    return ok();
  }
  if (auto written = writeJSON(w, records); !written) return failed(500, written.error().wrap("failed to write list"));
  return ok();
}

}  // namespace

httpResult listFolderDeleteBlock(net::HttpResponse& w, const Request& r, const UserContextMap& users,
                                 const zx::log::Entry& log) {
  std::shared_ptr<UserContext> user;
  if (auto found = lookUp(r, users, user); found.err) return found;
  Json folders = Json::array();
  for (const auto& [folder, _] : user->Trackers->BlockFolderDelete.Snapshot()) {
    auto relative = prettifyPath(*user, folder);
    if (!relative) {
      log.WithField("folderPath", folder).WithError(relative.error().wrap("failed to prettify parent path")).Error("[HTTP] ");
      continue;
    }
    folders.push_back(*relative);
  }
  return answer(w, folders, "No folders are currently blocking delete");
}

httpResult listPendingDeletesHandler(net::HttpResponse& w, const Request& r, const UserContextMap& users,
                                     const zx::log::Entry& log) {
  std::shared_ptr<UserContext> user;
  if (auto found = lookUp(r, users, user); found.err) return found;
  Json records = Json::array();
  for (const auto& [parent, pending] : user->ParentOfPendingDelete.Snapshot()) {
    auto parentPath = prettifyPath(*user, parent);
    if (!parentPath) {
      log.WithField("parentPath", parent).WithError(parentPath.error().wrap("failed to prettify parent path")).Error("[HTTP] ");
      continue;
    }
    std::vector<std::string> children;
    for (const auto& [child, _] : pending) {
      auto childPath = prettifyPath(*user, child);
      if (!childPath) {
        log.WithField("parentPath", parent).WithError(childPath.error().wrap("failed to prettify child path")).Error("[HTTP] ");
        continue;
      }
      children.push_back(std::move(*childPath));
    }
    records.push_back(Json{{"parent_path", *parentPath}, {"children", listOrNull(children)}});
  }
  return answer(w, records, "No pending deletes");
}

httpResult listWriteBlockedFile(net::HttpResponse& w, const Request& r, const UserContextMap& users,
                                const zx::log::Entry&) {
  std::shared_ptr<UserContext> user;
  if (auto found = lookUp(r, users, user, "extract user context failed"); found.err) return found;
  Json records = Json::array();
  for (const auto& [path, item] : user->WriteBlockTracker->BlockedMap->Snapshot()) {
    std::vector<std::string> causes;
    for (auto cause : item.WriteBlockCauses) causes.emplace_back(osutil::String(cause));
    records.push_back(
        Json{{"full_path", path}, {"locked_by_user_id", item.LockedByUserID}, {"write_block_causes", listOrNull(causes)}});
  }
  return answer(w, records, "No files are currently write blocked");
}

httpResult listEditMapHandler(net::HttpResponse& w, const Request& r, const UserContextMap& users,
                              const zx::log::Entry&) {
  std::shared_ptr<UserContext> user;
  if (auto found = lookUp(r, users, user); found.err) return found;
  Json records = Json::array();
  for (const auto& [path, editing] : user->Trackers->FileEditing.Snapshot()) {
    auto relative = prettifyPath(*user, path);
    if (!relative) return failed(500, relative.error());
    records.push_back(Json{{"file_path", *relative}, {"application_path", winpath::to_slash(editing.ImagePath)}});
  }
  return answer(w, records, "No files are currently being edited");
}

httpResult listDirStateHandler(net::HttpResponse& w, const Request& r, const UserContextMap& users,
                               const zx::log::Entry&) {
  std::shared_ptr<UserContext> user;
  if (auto found = lookUp(r, users, user); found.err) return found;
  Json records = Json::array();
  for (const auto& [path, state] : user->DirStateTracker->Snapshot()) {
    auto relative = prettifyPath(*user, path);
    if (!relative) return failed(500, relative.error());
    records.push_back(Json{{"dir_path", *relative}, {"transferred_state", std::string(usercontext::String(state))}});
  }
  return answer(w, records, "No directories in transfer state tracker");
}

httpResult listCollUUIDToSyncRootHandler(net::HttpResponse& w, const Request& r, const UserContextMap& users,
                                         const zx::log::Entry&) {
  std::shared_ptr<UserContext> user;
  if (auto found = lookUp(r, users, user); found.err) return found;
  Json records = Json::array();
  for (const auto& [coll, root] : user->CollUUIDToRoot.Snapshot())
    records.push_back(Json{{"coll_uuid", uuid::format(coll)}, {"coll_root", winpath::to_slash(root)}});
  return answer(w, records, "Nothing in CollUUID to SyncRoot map");
}

httpResult listCacheForIconsHandler(net::HttpResponse& w, const Request& r, const UserContextMap& users,
                                    const zx::log::Entry&) {
  std::shared_ptr<UserContext> user;
  if (auto found = lookUp(r, users, user); found.err) return found;
  const Json caches = Json::parse(usercontext::IconCacheListsJSON(user->Trackers->ListAllIconCaches()));
  if (auto written = writeJSON(w, caches); !written) return failed(500, written.error().wrap("failed to write icon caches"));
  return ok();
}

}  // namespace zx::skyfold::httpserver
