// The listings of collections, links and directories: whole, page by page (the provider's, with
// its own request id on the server requests) and as flat snapshot pages.

#include <nlohmann/json.hpp>

#include "drive/cli/daemon/handlers.hpp"
#include "drive/cli/daemon/params.hpp"
#include "drive/cli/daemon/route_support.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/webfetch/browse.hpp"
#include "drive/filesync_daemon/webfetch/browse_snapshot.hpp"
#include "drive/filesync_daemon/webfetch/lookups.hpp"

namespace zx::daemon {
namespace {

using collection::ID;

constexpr std::int64_t kDefaultPageSize = 500;
constexpr std::int64_t kDefaultSnapshotPageSize = 5000;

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

HandlerResult browseDefaultCollectionHandler(Request& r, Env& env) {
  auto u = readUser(r, env);
  if (!u) return std::unexpected(u.error());
  auto loadSyncStatus = extractEmptyBool(r, "load_sync_status", true);
  if (!loadSyncStatus) return badRequest(loadSyncStatus.error());
  wakeWSIfNotNil(*u->user);
  return jsonOf(webfetch::BrowseCollection(*u->user, *loadSyncStatus, u->user->DefaultCollectionID()));
}

HandlerResult browseCollectionHandler(Request& r, Env& env) {
  auto u = readUserWithIDs(r, env, {"collid"});
  if (!u) return std::unexpected(u.error());
  auto loadSyncStatus = extractEmptyBool(r, "load_sync_status", true);
  if (!loadSyncStatus) return badRequest(loadSyncStatus.error());
  wakeWSIfNotNil(*u->user);
  return jsonOf(webfetch::BrowseCollection(*u->user, *loadSyncStatus, u->ids[0]));
}

HandlerResult browseLinkHandler(Request& r, Env& env) {
  auto u = readUserWithIDs(r, env, {"linkid"});
  if (!u) return std::unexpected(u.error());
  wakeWSIfNotNil(*u->user);
  auto collID = webfetch::FetchLinkedCollectionID(*u->user, {}, u->ids[0]);
  if (!collID) return asIs(collID.error());
  auto loadSyncStatus = extractEmptyBool(r, "load_sync_status", true);
  if (!loadSyncStatus) return badRequest(loadSyncStatus.error());
  return jsonOf(webfetch::BrowseCollection(*u->user, *loadSyncStatus, *collID));
}

HandlerResult browseDirHandler(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto collID = extractID(r, "collid");
  if (!collID) return badRequest(collID.error());
  auto dirID = extractID(r, "dirid");
  if (!dirID) return badRequest(dirID.error());
  auto inTrash = extractBool(r, "in_trash");
  if (!inTrash) return badRequest(inTrash.error());
  auto user = env.UserStore().GetFilesyncUser(*uid);
  if (!user) return asIs(user.error());
  wakeWSIfNotNil(**user);
  return jsonOf(webfetch::BrowseDir(**user, *inTrash, *collID, *dirID));
}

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

HandlerResult BrowseSnapshotHandler(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto collID = extractID(r, "collid");
  if (!collID) return badRequest(collID.error());
  std::optional<ID> dirID;
  if (!r.Value("dirid").empty()) {
    auto id = extractID(r, "dirid");
    if (!id) return badRequest(id.error());
    dirID = *id;
  }
  const collection::SnapshotSeqCursor cursor{extractUint(r, "next_seq").value_or(0),
                                             extractUint(r, "next_subseq").value_or(0)};
  std::int64_t limit = intOr(r, "limit", kDefaultSnapshotPageSize);
  if (limit <= 0) limit = kDefaultSnapshotPageSize;
  auto includeDeleted = extractEmptyBool(r, "include_deleted", true);
  if (!includeDeleted) return badRequest(includeDeleted.error());
  auto user = env.UserStore().GetFilesyncUser(*uid);
  if (!user) return asIs(user.error());
  logging::UserField(*uid)
      .WithField("collID", collID->UUID())
      .WithField("seq", cursor.Seq)
      .WithField("subseq", cursor.Subseq)
      .WithField("limit", limit)
      .WithField("includeDeleted", *includeDeleted)
      .WithField("dirScoped", dirID.has_value())
      .Info("");
  wakeWSIfNotNil(**user);
  return jsonOf(webfetch::BrowseSnapshot(**user, dirID, cursor, *includeDeleted, static_cast<std::uint64_t>(limit), *collID));
}

}  // namespace zx::daemon
