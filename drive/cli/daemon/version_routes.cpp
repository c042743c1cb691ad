// A file's stored versions: listed, read back and restored, each on a server client of its own
// with the keys of the user-key source, so they serve a user whom the user store has not
// brought up.

#include <memory>

#include <nlohmann/json.hpp>

#include "drive/cli/daemon/handlers.hpp"
#include "drive/cli/daemon/params.hpp"
#include "drive/cli/daemon/route_support.hpp"
#include "drive/filesync_daemon/csclient/config.hpp"
#include "drive/filesync_daemon/csclient/file_download.hpp"
#include "drive/filesync_daemon/webfetch/file_versions.hpp"
#include "proto/collections.pb.h"

namespace zx::daemon {
namespace {

using collection::ID;

// What the three version routes have in common. It owns its strings and keys, so it does not
// depend on the request once it has been read.
struct versionRequest {
  std::string uid;
  userKeys keys;
  ID collID, fileID;
};

// Checks run in order and the first failure is the answer: uid, keys, collid, fileid. The keys are
// looked up before the ids are read, so a user without keys gets that error even if the ids are
// malformed too.
std::expected<versionRequest, HandlerError> readVersionRequest(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto keys = keysOf(env, *uid);
  // Passed on as it came, whereas an unreadable argument is turned into a bad request.
  if (!keys) return std::unexpected(keys.error());
  auto collID = extractID(r, "collid");
  if (!collID) return badRequest(collID.error());
  auto fileID = extractID(r, "fileid");
  if (!fileID) return badRequest(fileID.error());
  return versionRequest{std::move(*uid), std::move(*keys), *collID, *fileID};
}

}  // namespace

HandlerResult listFileVersionsHandler(Request& r, Env& env) {
  auto req = readVersionRequest(r, env);
  if (!req) return std::unexpected(req.error());
  // A local is enough here, since the listing is complete before the handler returns.
  csclient::CSConfig settings(env.Config());
  return jsonOf(webfetch::ListFileVersions(settings, req->uid, req->keys.userKey, req->keys.deviceKey, req->collID,
                                           req->fileID));
}

HandlerResult downloadFileVersionsHandler(Request& r, Env& env) {
  auto req = readVersionRequest(r, env);
  if (!req) return std::unexpected(req.error());
  auto version = extractVersion(r);
  if (!version) return badRequest(version.error());
  // The reader's own client reads the settings for as long as the reader lives.
  auto settings = std::make_shared<csclient::CSConfig>(env.Config());
  auto reader = csclient::DownloadFileVersion(*settings, req->uid, req->keys.userKey, req->keys.deviceKey, req->collID,
                                              req->fileID, *version, "traceZembrixDownloadFolder",
                                              ::collection::FSRequest_DownloadBlocks_BlockAccessType_DOWNLOAD_TO_ZEMBRIX);
  // A failure to open the version is caught here, while an error can still be the whole answer;
  // the content itself is read later, through the callback.
  if (!reader) return asIs(reader.error());
  std::shared_ptr<csclient::DownloadReader> open(std::move(*reader));
  // The callback holds the reader and its settings together, so both stay alive after this handler
  // returns and until the last copy of the callback is gone. Each call fills at most n bytes of
  // the buffer, so the file need not be held in memory as a whole.
  return octetStreamResponse{[open, settings](char* buf, std::size_t n) { return open->Read(buf, n); }};
}

HandlerResult restoreFileVersionHandler(Request& r, Env& env) {
  auto req = readVersionRequest(r, env);
  if (!req) return std::unexpected(req.error());
  // The version is read only after the shared arguments have passed, so a request that lacks both
  // reports the shared one first.
  auto version = extractVersion(r);
  if (!version) return badRequest(version.error());
  csclient::CSConfig settings(env.Config());
  if (auto st = webfetch::RestoreFileVersion(settings, req->uid, req->keys.userKey, req->keys.deviceKey, req->collID,
                                             req->fileID, *version);
      !st)
    return asIs(st.error());
  return textResponse{"OK"};
}

}  // namespace zx::daemon
