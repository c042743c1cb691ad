// The listings the provider populates its folders from, page by page, with the provider's own
// request id on the server requests; and the file and path information it reads.

#include <nlohmann/json.hpp>

#include "drive/cli/daemon/handlers.hpp"
#include "drive/cli/daemon/params.hpp"
#include "drive/cli/daemon/route_support.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/webfetch/browse.hpp"
#include "drive/filesync_daemon/webfetch/lookups.hpp"
#include "drive/filesync_daemon/webfetch/open_path.hpp"
#include "proto/async_job.pb.h"

namespace zx::daemon {
namespace {

using collection::ID;

constexpr std::int64_t kDefaultPageSize = 500;

// Integer fields never fail: absent or malformed gives the default.
std::int64_t intOr(Request& r, std::string_view key, std::int64_t defaultValue) {
  return extractInt(r, key).value_or(defaultValue);
}

// The page cursor of a collection page and the fixed choices of the collection listings.
csclient::FetchDirParams collectionPage(Request& r) {
  csclient::FetchDirParams p;
  p.Offset = intOr(r, "offset", 0);
  p.Limit = intOr(r, "limit", kDefaultPageSize);
  p.Seq = static_cast<std::uint64_t>(intOr(r, "next_seq", 0));
  p.Subseq = intOr(r, "next_subseq", 0);
  p.IncludeTotal = true;
  p.IncludeIsFavorite = true;
  p.IncludeTransactionFields = true;
  return p;
}

nlohmann::ordered_json paramsJSON(const csclient::FetchDirParams& p) {
  return {{"Offset", p.Offset},
          {"InTrash", p.InTrash},
          {"Limit", p.Limit},
          {"Seq", p.Seq},
          {"Subseq", p.Subseq},
          {"IncludeTotal", p.IncludeTotal},
          {"IncludePath", p.IncludePath},
          {"IncludeDeleted", p.IncludeDeleted},
          {"IncludeAcl", p.IncludeAcl},
          {"IncludeIsFavorite", p.IncludeIsFavorite},
          {"LoadFileSize", p.LoadFileSize},
          {"LoadSyncStatus", p.LoadSyncStatus},
          {"IncludeTransactionFields", p.IncludeTransactionFields}};
}

logging::Entry withRequestID(logging::Entry log, const ID& requestID) {
  return requestID.IsZero() ? log : log.WithField("requestID", requestID.UUID());
}

HandlerResult browseCollectionPage(Request& r, Env& env, bool defaultCollection) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  std::shared_ptr<cached::FilesyncUser> user;
  ID collID;
  if (defaultCollection) {
    auto found = env.UserStore().GetFilesyncUser(*uid);
    if (!found) return asIs(found.error());
    user = std::move(*found);
    collID = user->DefaultCollectionID();
  } else {
    auto id = extractID(r, "collid");
    if (!id) return badRequest(id.error());
    collID = *id;
  }
  auto params = collectionPage(r);
  auto requestID = extractOptionalRequestID(r);
  if (!requestID) return badRequest(requestID.error());
  auto log = withRequestID(logging::UserField(*uid).WithField("fetchDirParams", paramsJSON(params).dump()),
                           *requestID);
  if (!defaultCollection) {
    log = log.WithField("collid", collID.String());
    auto found = env.UserStore().GetFilesyncUser(*uid);
    if (!found) return asIs(found.error());
    user = std::move(*found);
  }
  wakeWSIfNotNil(*user);
  auto page = webfetch::BrowseCollectionPaginated(*user, {csclient::WithRequestID(*requestID)}, collID, params);
  if (!page) {
    log.WithError(page.error())
        .Error(defaultCollection ? "BrowseCollectionPaginated failed" : "BrowseCollectionPaginated");
    return asIs(page.error());
  }
  return jsonResponse(nlohmann::ordered_json(*page));
}

}  // namespace

HandlerResult browseDefaultCollectionPaginatedHandler(Request& r, Env& env) {
  return browseCollectionPage(r, env, true);
}

HandlerResult BrowseCollectionPaginatedHandler(Request& r, Env& env) { return browseCollectionPage(r, env, false); }

HandlerResult BrowseLinkPaginatedHandler(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto linkID = extractID(r, "linkid");
  if (!linkID) return badRequest(linkID.error());
  auto requestID = extractOptionalRequestID(r);
  if (!requestID) return badRequest(requestID.error());
  auto log = withRequestID(logging::UserField(*uid).WithField("linkid", linkID->String()), *requestID);
  auto user = env.UserStore().GetFilesyncUser(*uid);
  if (!user) return asIs(user.error());
  wakeWSIfNotNil(**user);
  const std::vector<csclient::CallOption> opts = {csclient::WithRequestID(*requestID)};
  auto collID = webfetch::FetchLinkedCollectionID(**user, opts, *linkID);
  if (!collID) {
    log.WithError(collID.error()).Error("FetchLinkedCollectionID failed");
    return asIs(collID.error());
  }
  auto params = collectionPage(r);
  auto loadFileSize = extractEmptyBool(r, "load_file_size", false);
  if (!loadFileSize) return badRequest(loadFileSize.error());
  auto loadSyncStatus = extractEmptyBool(r, "load_sync_status", true);
  if (!loadSyncStatus) return badRequest(loadSyncStatus.error());
  params.LoadFileSize = *loadFileSize;
  params.LoadSyncStatus = *loadSyncStatus;
  auto page = webfetch::BrowseCollectionPaginated(**user, opts, *collID, params);
  if (!page) {
    log.WithError(page.error()).Error("BrowseCollectionPaginated failed");
    return asIs(page.error());
  }
  return jsonResponse(nlohmann::ordered_json(*page));
}

HandlerResult BrowseDirPaginatedHandler(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto collID = extractID(r, "collid");
  if (!collID) return badRequest(collID.error());
  auto dirID = extractID(r, "dirid");
  if (!dirID) return badRequest(dirID.error());
  csclient::FetchDirParams p;
  p.Limit = intOr(r, "limit", kDefaultPageSize);
  p.Offset = intOr(r, "offset", 0);
  p.Seq = static_cast<std::uint64_t>(intOr(r, "next_seq", 0));
  p.Subseq = intOr(r, "next_subseq", 0);
  auto inTrash = extractBool(r, "in_trash");
  if (!inTrash) return badRequest(inTrash.error());
  p.InTrash = *inTrash;
  for (auto [key, defaultValue, field] :
       {std::tuple{"load_file_size", false, &p.LoadFileSize}, {"load_sync_status", true, &p.LoadSyncStatus},
        {"include_is_favourite", true, &p.IncludeIsFavorite},
        {"include_transaction_fields", true, &p.IncludeTransactionFields}}) {
    auto flag = extractEmptyBool(r, key, defaultValue);
    if (!flag) return badRequest(flag.error());
    *field = *flag;
  }
  auto requestID = extractOptionalRequestID(r);
  if (!requestID) return badRequest(requestID.error());
  auto user = env.UserStore().GetFilesyncUser(*uid);
  if (!user) return asIs(user.error());
  auto log = withRequestID(
      logging::UserField(*uid).WithField("collid", collID->UUID()).WithField("dirid", dirID->UUID()), *requestID);
  log.Info("[BROWSE_DIR]");
  wakeWSIfNotNil(**user);
  p.IncludeTotal = true;
  p.IncludePath = true;
  auto page = webfetch::BrowseDirPaginated(**user, {csclient::WithRequestID(*requestID)}, {*collID, *dirID, p});
  if (!page) {
    log.WithError(page.error()).Error("BrowseDirPaginated failed");
    return asIs(page.error());
  }
  return jsonResponse(nlohmann::ordered_json(*page));
}

HandlerResult fetchFileInfoHandler(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto collID = extractID(r, "collid");
  if (!collID) return badRequest(collID.error());
  auto fileID = extractID(r, "fileid");
  if (!fileID) return badRequest(fileID.error());
  auto user = env.UserStore().GetFilesyncUser(*uid);
  if (!user) return asIs(user.error());
  auto info = webfetch::FetchFileInfo(**user, *collID, *fileID);
  if (!info) return asIs(info.error());
  return jsonResponse(nlohmann::ordered_json(*info));
}

HandlerResult NodePathInfoHandler(Request& r, Env& env) {
  auto u = readUser(r, env);
  if (!u) return std::unexpected(u.error());
  const std::string collText(r.Value("collUUID")), nodeText(r.Value("nodeUUID"));
  ID collID, dirID;
  if (collText.empty() && nodeText.empty()) {
    collID = u->user->DefaultCollectionID();
    auto coll = u->user->DefaultCollection();
    if (coll && coll->RootDirInfo) dirID = coll->RootDirInfo->ID;
  } else if (collText.empty()) {
    return badRequest(Error("unexpected case: collUUID is empty but dirUUID is not"));
  } else {
    auto c = collection::UUIDToID(collText);
    if (!c) return badRequest(c.error());
    collID = *c;
    if (!nodeText.empty()) {
      auto d = collection::UUIDToID(nodeText);
      if (!d) return badRequest(d.error());
      dirID = *d;
    }
  }
  auto coll = u->user->Collection(collID);
  if (!coll) return asIs(coll.error().wrap("failed to get collection"));
  auto nodes = webfetch::MakeDirFullPathNodesInfo(*u->user, **coll, dirID);
  if (!nodes) return asIs(nodes.error().wrap("failed to get path info"));
  auto list = nlohmann::ordered_json::array();
  for (const auto& n : *nodes) list.push_back(webfetch::PathNodeInfoJSON(n));
  return jsonResponse(list);
}

}  // namespace zx::daemon
