// The provider's cloud-file jobs: new files and new versions handed over by local path, run
// later by the user's job manager, and the routes that list and cancel them.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "drive/cli/daemon/params.hpp"
#include "drive/cli/daemon/route_support.hpp"
#include "drive/cli/daemon/handlers.hpp"
#include "drive/filesync_daemon/asyncjob/cloud_file_job.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/csclient/provider_upload.hpp"
#include "drive/filesync_daemon/util/random.hpp"
#include "platform/fs/fs.hpp"

namespace zx::daemon {
namespace {

using collection::ID;
using collection::Version;

// The job's request id as canonical lower-case UUID text; empty when none was sent.
Result<std::string> requestIDText(Request& r) {
  // Tested first so that a request without an id stays distinguishable: it gives empty text and
  // not an error. An id that is present but malformed still fails.
  if (r.Value("request_id").empty()) return std::string();
  auto id = extractOptionalRequestID(r);
  if (!id) return fail(id.error());
  return id->UUID();
}

// Everything a start route needs once all the checks have passed. It is returned only when
// complete, so the handlers need no checks of their own on its fields.
struct cloudFileStart {
  ID collID, dirID, entryID;
  std::string path;
  Version version;
  std::string lastModificationDate;
  std::string requestID;
  std::shared_ptr<cached::FilesyncUser> user;
};

// The fields of both start routes; the update route reads "version" after the request id.
Result<cloudFileStart> readCloudFileStart(Request& r, Env& env, bool versionLast) {
  cloudFileStart s;
  // The fields are read in a fixed order and the first bad one decides the error text, so moving a
  // block changes which message a caller with several mistakes sees.
  auto collID = extractIDFromUUID(r, "collUUID");
  if (!collID) return fail(collID.error());
  auto dirID = extractIDFromUUID(r, "dirUUID");
  if (!dirID) return fail(dirID.error());
  auto entryID = extractIDFromUUID(r, "entryUUID");
  if (!entryID) return fail(entryID.error());
  auto path = extractNonEmptyString(r, "path");
  if (!path) return fail(path.error());
  // Begins as a default value and is replaced in exactly one of the two places below, depending on
  // the route.
  Result<Version> version = Version{};
  // The assignment inside the condition runs only when the version is not to be read last, because
  // && stops at a false left side.
  if (!versionLast && !(version = extractVersion(r))) return fail(version.error());
  auto date = extractNonEmptyString(r, "last_modification_date");
  if (!date) return fail(date.error());
  auto requestID = requestIDText(r);
  if (!requestID) return fail(requestID.error());
  // The update route's turn: with both a bad date and a bad version it reports the date, where the
  // upload route would report the version.
  if (versionLast && !(version = extractVersion(r))) return fail(version.error());
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return fail(uid.error());
  // The lookup follows all the field checks, so a request with a bad field never reaches the user
  // store.
  auto user = env.UserStore().GetFilesyncUser(*uid);
  if (!user) return fail(user.error());
  // The caller names a local file that the job reads later: only a regular file will do (the
  // job manager keeps it inside the user's sync root).
  auto native = platform::fs::Resolve(*path);
  // With an error code the file test returns false instead of throwing when the path cannot be
  // examined, so a missing or unreadable path ends in the same message as a directory.
  std::error_code ec;
  if (!native || !std::filesystem::is_regular_file(*native, ec))
    return fail(fmt::format("file path {} is not a regular file", *path));
  // Filled by position, so the order here must follow the order of the struct's members. Three of
  // those are ids of the same type, and swapping them would still compile.
  return cloudFileStart{*collID, *dirID, *entryID, std::move(*path), *version, std::move(*date),
                        std::move(*requestID), std::move(*user)};
}

}  // namespace

// Reads the shared fields, wraps the upload in a function and hands that to the user's job
// manager. No file content is sent while the request is being answered.
HandlerResult StartUploadCloudFileJobHandler(Request& r, Env& env) {
  auto s = readCloudFileStart(r, env, false);
  // Every failure of the shared reading becomes a bad request, including a user the store could
  // not provide, which other routes report differently.
  if (!s) return badRequest(s.error());
  // The prefix tells uploads from updates, and the random part tells apart two jobs for the same
  // file.
  const std::string trace = "upload-cloud-file-" + util::RandString(8, s->user->UID());
  // The job supplies the ids, connection, path and progress bar when it calls this. The only thing
  // captured is the collection lookup, because the job's arguments do not include one.
  asyncjob::UploadCloudFileFunc body =
      [getColl = collectionsOf(s->user)](const Cancellable& cancel, const ID& collID, const ID& dirID,
                                         const ID& fileID, const Version& version, csclient::CSClientI& ws,
                                         const std::string& filePath, const std::string& trace,
                                         const std::string& date, collection::ProgressBar* bar,
                                         const std::vector<csclient::CallOption>& opts) {
        return csclient::UploadSkyfoldFile(cancel, collID, dirID, fileID, version, ws, filePath, trace, date, bar,
                                           getColl, opts);
      };
  // The path and the ids are given to the tracker separately from the body, which receives them
  // back as arguments when it runs.
  if (auto st = s->user->TrackUploadCloudFileJob(s->collID, s->dirID, s->entryID, s->version, std::move(body),
                                                 s->path, trace, s->lastModificationDate, s->requestID);
      !st)
    return badRequest(st.error());
  // Means the job was accepted. How the upload itself went can only be followed through the job.
  return textResponse{"OK"};
}

// Works like the upload route, apart from reading the version last and calling the update
// function.
HandlerResult StartUpdateCloudFileJobHandler(Request& r, Env& env) {
  auto s = readCloudFileStart(r, env, true);
  if (!s) return badRequest(s.error());
  const std::string trace = "update-cloud-file-" + util::RandString(8, s->user->UID());
  // This signature has no directory id, since a new version is addressed by collection and file
  // alone, and it has a log entry that the upload lacks.
  asyncjob::UpdateCloudFileFunc body =
      [getColl = collectionsOf(s->user)](const Cancellable& cancel, const ID& collID, const ID& fileID,
                                         const Version& version, csclient::CSClientI& ws,
                                         const std::string& filePath, const std::string& trace,
                                         const std::string& date, collection::ProgressBar* bar,
                                         const logging::Entry& logEntry,
                                         const std::vector<csclient::CallOption>& opts) {
        return csclient::UpdateSkyfoldFile(cancel, collID, fileID, version, ws, filePath, trace, date, bar, getColl,
                                           logEntry, opts);
      };
  // The directory id is still recorded with the job, although the body does not receive it.
  if (auto st = s->user->TrackUpdateCloudFileJob(s->collID, s->dirID, s->entryID, s->version, std::move(body),
                                                 s->path, trace, s->lastModificationDate, s->requestID);
      !st)
    return badRequest(st.error());
  return textResponse{"OK"};
}

// A job is picked out by collection, file and operation together, so the caller must say which
// kind of job to cancel.
HandlerResult cancelCloudFileJobHandler(Request& r, Env& env) {
  auto u = readUser(r, env);
  // The helper has already chosen the response for its failure, so the error is returned untouched
  // here, while the field errors below are wrapped as bad requests.
  if (!u) return std::unexpected(u.error());
  auto collID = extractIDFromUUID(r, "collUUID");
  if (!collID) return badRequest(collID.error());
  auto fileID = extractIDFromUUID(r, "fileUUID");
  if (!fileID) return badRequest(fileID.error());
  auto op = extractCloudFileOp(r);
  if (!op) return badRequest(op.error());
  // A refusal by the job manager keeps its own error and is not turned into a bad request.
  if (auto st = u->user->CancelACloudFileJob(*collID, *fileID, *op); !st) return asIs(st.error());
  return textResponse{"OK"};
}

HandlerResult listActiveCloudFileJobHandler(Request& r, Env& env) {
  auto u = readUser(r, env);
  if (!u) return std::unexpected(u.error());
  auto op = extractCloudFileOp(r);
  if (!op) return badRequest(op.error());
  auto jobs = u->user->ListActiveCloudFileJobs(*op);
  if (!jobs) return asIs(jobs.error());
  // With no active jobs the body is JSON null and not an empty array, so callers must accept both
  // shapes.
  if (jobs->empty()) return jsonResponse(nullptr);
  return jsonResponse(nlohmann::ordered_json(*jobs));
}

}  // namespace zx::daemon
