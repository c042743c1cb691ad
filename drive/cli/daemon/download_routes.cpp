// A file's content for the browser, drive files and mail attachments saved into the user's
// downloads folder, the provider asked to open a file, and the file watch that does not exist.

#include <chrono>

#include "drive/cli/daemon/handlers.hpp"
#include "drive/cli/daemon/params.hpp"
#include "drive/cli/daemon/route_support.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/collection/method_table.hpp"
#include "drive/filesync_daemon/cryptorequest/cryptorequest.hpp"
#include "drive/filesync_daemon/csclient/file_download.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "drive/filesync_daemon/util/random.hpp"
#include "drive/filesync_daemon/webfetch/downloads.hpp"
#include "drive/filesync_daemon/webfetch/open_path.hpp"

namespace zx::daemon {
namespace {

using collection::ID;

// Watching a file never exceeds ten minutes.
constexpr std::chrono::seconds kMaxWatchInterval{600};
constexpr std::chrono::seconds kDefaultWatchInterval{30};

}  // namespace

HandlerResult downloadFileHandler(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto collID = extractID(r, "collid");
  if (!collID) return badRequest(collID.error());
  auto fileID = extractID(r, "fileid");
  if (!fileID) return badRequest(fileID.error());
  auto version = extractEmptyVersion(r, "version");
  if (!version) return badRequest(version.error());
  std::string browseType = "view";
  if (!r.Value("browse_type").empty()) {
    auto named = extractFileSystemSafeString(r, "browse_type");
    if (!named) return badRequest(named.error());
    browseType = *named;
  }
  auto keys = keysOf(env, *uid);
  if (!keys) return std::unexpected(keys.error());
  const std::string trace = "web-" + util::RandString(5, *uid);
  auto user = env.UserStore().GetFilesyncUser(*uid);
  if (!user) return asIs(user.error());
  auto coll = (*user)->Collection(*collID);
  if (!coll) return asIs(coll.error());
  auto rewrap = (*user)->WS();
  // A type the table lacks leaves the request's access type at its default.
  const int accessType = collection::AccessTypeMap(browseType).value_or(0);

  // The reader's own client reads the settings for as long as the reader lives.
  auto settings = (*user)->CSConfig();
  auto reader = version->IsZero()
                    ? csclient::DownloadFileWithRewrapClient(*settings, *uid, keys->userKey, keys->deviceKey, **coll, *fileID,
                                                             trace, accessType, rewrap.get())
                    : csclient::DownloadFileVersionWithRewrapClient(*settings, *uid, keys->userKey, keys->deviceKey, *collID,
                                                                    *fileID, *version, trace, accessType, rewrap.get());
  if (!reader) return asIs(reader.error());
  std::shared_ptr<csclient::DownloadReader> open(std::move(*reader));
  return octetStreamResponse{[open, settings, rewrap](char* buf, std::size_t n) { return open->Read(buf, n); }};
}

HandlerResult watchFileHandler(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto collID = extractID(r, "collid");
  if (!collID) return badRequest(collID.error());
  auto eID = extractID(r, "eid");
  if (!eID) return badRequest(eID.error());
  auto path = extractNonEmptyString(r, "filepath");
  if (!path) return badRequest(path.error());
  auto user = env.UserStore().GetFilesyncUser(*uid);
  if (!user) return asIs(user.error());
  auto coll = (*user)->Collection(*collID);
  if (!coll) return asIs(coll.error());
  auto interval = extractEmptyTimeDuration(r, "watch_interval", kDefaultWatchInterval);
  if (!interval) return badRequest(interval.error());
  if (*interval > kMaxWatchInterval)
    return badRequest(Error(fmt::format("watch_interval exceeds maximum allowed duration of {} seconds",
                                        kMaxWatchInterval.count())));
  const Error notImplemented("not implemented");
  logging::UserField(*uid).WithError(notImplemented).Error("WatchFileAndUnlock failed");
  return asIs(notImplemented);
}

HandlerResult openFilePathHandler(Request& r, Env& env) {
  auto u = readUser(r, env);
  if (!u) return std::unexpected(u.error());
  auto collID = extractIDFromUUID(r, "collUUID");
  if (!collID) return badRequest(collID.error());
  auto dirID = extractIDFromUUID(r, "dirUUID");
  if (!dirID) return badRequest(dirID.error());
  auto fileID = extractIDFromUUID(r, "fileUUID");
  if (!fileID) return badRequest(fileID.error());
  auto name = extractNonEmptyString(r, "filename");
  if (!name) return badRequest(name.error());
  auto coll = u->user->Collection(*collID);
  if (!coll) return asIs(coll.error().wrap("failed to get collection"));
  if (auto st = webfetch::OpenFileInSkyfold(*u->user, **coll, *dirID, *fileID, *name); !st)
    return asIs(st.error().wrap("failed to OpenFileInSkyfold"));
  return textResponse{"OK"};
}

HandlerResult downloadDriveFileHandler(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto collID = extractID(r, "collid");
  if (!collID) return badRequest(collID.error());
  auto fileID = extractID(r, "fileid");
  if (!fileID) return badRequest(fileID.error());
  auto deviceKey = env.UKS().GetUserDeviceKey(*uid);
  if (!deviceKey) return asIs(deviceKey.error());
  auto user = env.UserStore().GetFilesyncUser(*uid);
  if (!user) return asIs(user.error());
  auto name = extractFileSystemSafeString(r, "name");
  if (!name) return asIs(name.error());
  auto version = extractEmptyVersion(r, "version");
  if (!version) return asIs(version.error());
  const std::string trace = "download-drive-file-" + util::RandString(8, *uid);
  // The file name is a decrypted name: it stays out of the log.
  auto log = logging::UserField(*uid)
                 .WithField("trace", trace)
                 .WithField("collID", collID->UUID())
                 .WithField("fileID", fileID->UUID())
                 .WithField("fileVersion", version->String());
  log.Info("start downloading drive file");
  if (auto st = webfetch::DownloadDriveFile(*(*user)->CSConfig(), *deviceKey, **user, *name, trace, *collID, *fileID,
                                            *version);
      !st) {
    log.WithError(st.error()).Error("failed downloading drive file");
    return asIs(st.error());
  }
  log.Info("downloaded drive file successfully");
  return textResponse{"OK"};
}

HandlerResult downloadAttachmentHandler(Request& r, Env& env) {
  auto uniqueID = extractFileSystemSafeString(r, "uniqueID");
  if (!uniqueID) return asIs(uniqueID.error());
  auto referenceID = extractFileSystemSafeString(r, "referenceID");
  if (!referenceID) return asIs(referenceID.error());
  auto uid = extractFileSystemSafeString(r, "uid");
  if (!uid) return asIs(uid.error());
  auto user = env.UserStore().GetFilesyncUser(*uid);
  if (!user) return asIs(user.error());
  auto name = extractFileSystemSafeString(r, "name");
  if (!name) return asIs(name.error());
  auto content = cryptorequest::FetchContent(env.Config().CryptoAddress(), *uniqueID, *referenceID, *uid);
  if (!content) {
    logging::UserField(*uid).WithError(content.error()).Error("failed to fetch drive attachment content");
    return asIs(content.error());
  }
  const std::string trace = "download-drive-attachment-" + util::RandString(8, *uid);
  // The attachment's name is a decrypted name: it stays out of the log.
  auto log = logging::UserField(*uid)
                 .WithField("trace", trace)
                 .WithField("uniqueID", *uniqueID)
                 .WithField("referenceID", *referenceID);
  log.Info("start downloading drive attachment");
  if (auto st = webfetch::DownloadAttachment(*content, **user, *name, trace); !st) {
    log.WithError(st.error()).Error("failed to download drive attachment");
    return asIs(st.error());
  }
  log.Info("downloaded drive attachment successfully");
  return textResponse{"OK"};
}

}  // namespace zx::daemon
