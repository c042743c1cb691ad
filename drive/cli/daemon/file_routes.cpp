// The routes through which the provider and the web application change a user's cloud data:
// folders and files created, entries renamed, moved, deleted, locked and unlocked, and the
// user listing and cloud-lock state the provider works from.

#include <chrono>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "drive/cli/daemon/handlers.hpp"
#include "drive/cli/daemon/params.hpp"
#include "drive/cli/daemon/route_support.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/config.hpp"
#include "drive/filesync_daemon/csclient/name_conflicts.hpp"
#include "drive/filesync_daemon/filesync/lock.hpp"
#include "drive/filesync_daemon/fsutil/blocks.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/userroot.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "drive/filesync_daemon/util/module_config.hpp"
#include "drive/filesync_daemon/util/random.hpp"
#include "drive/filesync_daemon/watcher/filter.hpp"
#include "drive/filesync_daemon/webfetch/entries.hpp"

namespace zx::daemon {
namespace {

using collection::ID;

// Others may force a lock taken through the interface open after two hours.
constexpr std::chrono::seconds kForcedUnlockDelay{7200};

nlohmann::ordered_json entryJSON(const collection::Entry& e) { return nlohmann::ordered_json::parse(e.MarshalJSON()); }

// A posted file part, read where the request holds it.
class formBytes final : public fsutil::FormFileContent {
 public:
  explicit formBytes(std::string_view data) : data_(data) {}
  Result<fsutil::ReadResult> ReadAt(std::span<char> p, std::int64_t off) const override {
    if (off < 0) return fail("negative offset");
    const auto start = std::min(static_cast<std::size_t>(off), data_.size());
    const auto n = std::min(p.size(), data_.size() - start);
    std::copy_n(data_.data() + start, n, p.data());
    return fsutil::ReadResult{n, start + n == data_.size()};
  }

 private:
  std::string_view data_;
};

// The entry that "/rename" and "/move" change: its collection, parent, id, type and the name
// field's value, read in this order.
struct entryFields {
  ID collID, dirID, eID;
  ::collection::FSType type;
  std::string name;
};
Result<entryFields> readEntryFields(Request& r, std::string_view nameKey) {
  auto collID = extractID(r, "collid");
  if (!collID) return fail(collID.error());
  auto dirID = extractID(r, "dirid");
  if (!dirID) return fail(dirID.error());
  auto eID = extractID(r, "eid");
  if (!eID) return fail(eID.error());
  auto type = extractFSType(r, "type");
  if (!type) return fail(type.error());
  auto name = extractFileSystemSafeString(r, nameKey);
  if (!name) return fail(name.error());
  return entryFields{*collID, *dirID, *eID, static_cast<::collection::FSType>(*type), std::move(*name)};
}

// The user with its pool client; the lookups' errors as they are.
struct userClient {
  std::shared_ptr<cached::FilesyncUser> user;
  std::shared_ptr<csclient::Client> ws;
};
std::expected<userClient, HandlerError> userWithClient(Env& env, std::string_view uid) {
  auto user = env.UserStore().GetFilesyncUser(uid);
  if (!user) return asIs(user.error());
  auto ws = poolClient(**user);
  if (!ws) return asIs(ws.error());
  return userClient{std::move(*user), std::move(*ws)};
}

// "uid", then the entry's collection, the entry and its type: the fields of "/delete" and
// "/expunge".
HandlerResult deleteEntry(Request& r, Env& env, bool expunge) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto collID = extractID(r, "collid");
  if (!collID) return badRequest(collID.error());
  auto eID = extractID(r, "eid");
  if (!eID) return badRequest(eID.error());
  auto type = extractFSType(r, "type");
  if (!type) return badRequest(type.error());
  auto u = userWithClient(env, *uid);
  if (!u) return std::unexpected(u.error());
  if (auto st = webfetch::DeleteID(*u->ws, static_cast<::collection::FSType>(*type), expunge, *collID, *eID); !st)
    return asIs(st.error());
  return textResponse{"OK"};
}

// "/lock" and "/unlock": the file's collection as the user's monitor has it, then the lock call.
template <typename LockCall>
HandlerResult changeLock(Request& r, Env& env, LockCall call) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto collID = extractID(r, "collid");
  if (!collID) return badRequest(collID.error());
  auto eID = extractID(r, "eid");
  if (!eID) return badRequest(eID.error());
  auto u = userWithClient(env, *uid);
  if (!u) return std::unexpected(u.error());
  auto coll = u->user->Collection(*collID);
  if (!coll) return asIs(coll.error());
  if (auto st = call(*u->ws, **coll, *eID); !st) return asIs(st.error());
  return textResponse{"OK"};
}

}  // namespace

HandlerResult TriggerLegacyMigrationHandler(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  if (auto st = osutil::CheckUserIDPathElement(*uid); !st) return badRequest(st.error());
  if (auto st = osutil::RenameLegacyUserRoot(env.Config().DaemonDir(), env.Config().ZXName(), *uid); !st)
    return badRequest(st.error());
  return textResponse{"OK"};
}

HandlerResult CreateCloudDirHandler(Request& r, Env& env) {
  auto collID = extractIDFromUUID(r, "collUUID");
  if (!collID) return badRequest(collID.error());
  auto parentID = extractIDFromUUID(r, "parentUUID");
  if (!parentID) return badRequest(parentID.error());
  auto entryID = extractIDFromUUID(r, "entryUUID");
  if (!entryID) return badRequest(entryID.error());
  auto version = extractVersion(r);
  if (!version) return badRequest(version.error());
  auto name = extractFileSystemSafeString(r, "name");
  if (!name) return badRequest(name.error());
  auto requestID = extractOptionalRequestID(r);
  if (!requestID) return badRequest(requestID.error());
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto user = env.UserStore().GetFilesyncUser(*uid);
  if (!user) return badRequest(user.error());
  auto ws = poolClient(**user);
  if (!ws) return asIs(ws.error());

  auto created = webfetch::CreateCloudDirectory(collectionsOf(*user), **ws, *name, {csclient::WithRequestID(*requestID)},
                                                *collID, *parentID, *entryID, *version);
  if (created) return textResponse{"OK"};
  if (created.error().message().find("NAME_CONFLICT") == std::string::npos) return asIs(created.error());
  // The provider settles the conflict with the entry that already holds the name.
  auto existing = csclient::FetchEntryInfoByName(**ws, *collID, *parentID, *name);
  if (!existing) return asIs(created.error().wrap("failed to fetch server entry info for name conflict"));
  return std::unexpected(HandlerError(NameConflictInfo{created.error().message(), existing->EntryID.str(),
                                                       existing->Version, existing->LastModTime}));
}

HandlerResult GetCloudUsersHandler(Request&, Env& env) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& [id, u] : env.UserStore().GetSkyfoldUsers()) {
    list.push_back({
        {"user_id", u.GetUserID()},
        {"device_id", u.GetDeviceID()},
        {"coll_uuid", u.GetCollID().UUID()},
        {"root_dir_uuid", u.GetRootDirID().UUID()},
        {"root_dir_version", base64::encode(u.GetRootDirVersion().view())},
        {"is_cloud_locked", u.IsCloudLocked()},
        {"is_migrated", osutil::HasLegacyFolderBeenMigrated(env.Config().DaemonDir(), env.Config().ZXName(),
                                                            u.GetUserID())},
    });
  }
  return jsonResponse(list);
}

HandlerResult GetIsCloudLockedHandler(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto user = env.UserStore().GetFilesyncUser(*uid);
  if (!user) return badRequest(user.error());
  auto [locked, st] = (*user)->RefreshCloudLockStatus();
  if (!st)
    logging::UserField(*uid).WithError(st.error()).Warn("Failed to refresh cloud lock status; returning cached value");
  return jsonResponse(locked);
}

HandlerResult createFileHandler(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto name = extractFileSystemSafeString(r, "name");
  if (!name) return badRequest(name.error());
  if (watcher::DoNotUploadFilename(*name)) return badRequest(Error(fmt::format("{} is not uploadable filename", *name)));
  auto collID = extractID(r, "collid");
  if (!collID) return badRequest(collID.error());
  auto dirID = extractID(r, "dirid");
  if (!dirID) return badRequest(dirID.error());
  const auto& form = r.BodyForm();
  if (!form) return badRequest(form.error());
  if (!form->multipart) return badRequest(Error("request Content-Type isn't multipart/form-data"));
  const net::FormFile* part = nullptr;
  for (const auto& f : form->files)
    if (f.field == "data") part = &f;
  if (part == nullptr) return badRequest(Error("no such file part: data"));

  auto keys = keysOf(env, *uid);
  if (!keys) return std::unexpected(keys.error());
  // A client of this request alone, stopped on every way out.
  csclient::CSConfig settings(env.Config());
  auto client = csclient::NewWS(settings, *uid, keys->userKey, keys->deviceKey);
  if (!client) return asIs(client.error());
  struct stopper {
    csclient::Client& c;
    ~stopper() { c.Stop(); }
  } stopOnReturn{**client};

  fsutil::FormFileHeader header{part->filename, static_cast<std::int64_t>(part->data.size())};
  formBytes content(part->data);
  auto source = fsutil::FileSource::FromForm(header, content);
  auto entry = webfetch::CreateFile(**client, *name, source, "app handler-" + util::RandString(8, *uid), *collID, *dirID);
  if (!entry) return asIs(entry.error());
  return jsonResponse(entryJSON(*entry));
}

HandlerResult CreateDirHandler(Request& r, Env& env) {
  auto u = readUser(r, env);
  if (!u) return std::unexpected(u.error());
  auto name = extractFileSystemSafeString(r, "name");
  if (!name) return badRequest(name.error());
  auto collID = extractID(r, "collid");
  if (!collID) return badRequest(collID.error());
  auto dirID = extractID(r, "dirid");
  if (!dirID) return badRequest(dirID.error());
  auto ws = poolClient(*u->user);
  if (!ws) return asIs(ws.error());
  auto entry = webfetch::CreateDirectory(collectionsOf(u->user), **ws, *name, *collID, *dirID);
  if (!entry) return asIs(entry.error());
  return jsonResponse(entryJSON(*entry));
}

HandlerResult RenameHandler(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto requestID = extractNonEmptyString(r, "request_id");
  if (!requestID) return badRequest(requestID.error());
  auto e = readEntryFields(r, "new_name");
  if (!e) return badRequest(e.error());
  auto u = userWithClient(env, *uid);
  if (!u) return std::unexpected(u.error());
  auto flags = util::GetFeatureFlagConfig(env.Config().ModuleConfigMap());
  if (!flags) return asIs(flags.error());

  const auto start = std::chrono::steady_clock::now();
  if (auto st = webfetch::RenameID(collectionsOf(u->user), *u->ws, e->type, e->name, flags->EnableCollectionRename,
                                   &u->user->AGM(), *requestID, e->collID, e->dirID, e->eID);
      !st)
    return asIs(st.error());
  // The new name is a decrypted name: it stays out of the log.
  logging::UserField(*uid)
      .WithField("requestID", *requestID)
      .WithField("elapsedInSecond", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count())
      .Info("rename request successfully");
  return textResponse{"OK"};
}

HandlerResult moveHandler(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto e = readEntryFields(r, "name");
  if (!e) return badRequest(e.error());
  auto newParentID = extractID(r, "new_parent_id");
  if (!newParentID) return badRequest(newParentID.error());
  auto u = userWithClient(env, *uid);
  if (!u) return std::unexpected(u.error());
  if (auto st = webfetch::MoveID(*u->ws, e->type, e->name, e->collID, e->dirID, e->eID, *newParentID); !st)
    return asIs(st.error());
  return textResponse{"OK"};
}

HandlerResult deleteHandler(Request& r, Env& env) { return deleteEntry(r, env, false); }
HandlerResult expungeHandler(Request& r, Env& env) { return deleteEntry(r, env, true); }

HandlerResult lockFileHandler(Request& r, Env& env) {
  return changeLock(r, env, [](csclient::CSClientI& ws, const collection::CollectionI& coll, const ID& eID) {
    return filesync::LockFile(ws, coll, eID, kForcedUnlockDelay);
  });
}

HandlerResult unlockFileHandler(Request& r, Env& env) {
  return changeLock(r, env, [](csclient::CSClientI& ws, const collection::CollectionI& coll, const ID& eID) {
    return filesync::UnlockFile(ws, coll, eID);
  });
}

}  // namespace zx::daemon
