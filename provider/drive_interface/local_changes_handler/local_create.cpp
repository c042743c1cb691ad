// New files and folders in the sync root: each is converted in place into a placeholder with a
// new identity, not yet created on the server, and announced to the drive client; a folder's
// entries follow, depth first, and a folder whose name the server already holds is moved out.

#include "provider/drive_interface/local_changes_handler/handler.hpp"

#include <fmt/format.h>

#include "common/hex.hpp"
#include "common/rfc3339.hpp"
#include "common/uuid.hpp"
#include "common/winpath.hpp"
#include "platform/fs/fs.hpp"
#include "provider/cldapi/placeholder_info.hpp"
#include "provider/cldapi/placeholders.hpp"
#include "provider/drive_interface/drivehttp/errors.hpp"
#include "provider/drive_interface/drivehttp/operations.hpp"
#include "provider/drive_interface/drivetype/fstype.hpp"
#include "provider/drive_interface/drivetype/ids.hpp"
#include "provider/drive_interface/identity/from_handle.hpp"
#include "provider/drive_interface/identity/identity.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/drive_interface/placeholder/restore.hpp"
#include "provider/osutil/entries.hpp"
#include "provider/osutil/open.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::local_changes_handler {
namespace cf = platform::cfapi;
namespace fs = platform::fs;
namespace {

// Turns a local Create event into a create request to the drive client, and does the same for a
// folder's contents by recursion. The placeholder state of the opened item decides between
// converting it first and resuming from the identity already stored in it; unless the server
// proves to have the entry, both ways end in the same announcing step. The user context's table of
// creates in flight, keyed by path, keeps two jobs from announcing one path at once. Conversion
// comes before the announcement, so an attempt that breaks off between them is resumed later under
// the same entry UUID.
constexpr std::string_view kLogPrefix = "[LOCAL_CREATE] ";
// Written into each new identity. The flag is a string and only "1" counts as created, so an
// identity with any other value is announced again.
constexpr std::string_view kNotCreatedOnServer = "0";

std::string prefixed(std::string_view text) { return fmt::format("{}{}", kLogPrefix, text); }

// The cast drops what the system clock cannot hold: with a clock of 100 ns ticks, 1,234,567,890 ns
// becomes 12,345,678 ticks and the last 90 ns are lost.
std::chrono::system_clock::time_point modTime(const fs::FileInfo& info) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(info.mtime_ns)));
}

struct oneEntryResult {
  // Set when the folder was moved out during recovery: its path no longer leads to the entries
  // that would be walked.
  bool skipChildren = false;
  // A status, so it tests true on success, the reverse of the `Err` members below, which are set
  // on failure.
  zx::Status err;
};

// Built for one event and holding nothing but references; what must outlast the call, such as the
// creates in flight, lives in the user context.
class createHandler {
 public:
  createHandler(usercontext::UserContext& user, const drivehttp::LocalChangesFuncs& funcs)
      : user_(user), funcs_(funcs) {}

  // `parentEntry` may be null, in which case the parent's identity is read from its path. It
  // describes the folder that holds `event.Path`, not `event.Path` itself.
  zx::Status handleLocalCreateEvent(const zx::log::Entry& logEntry, const watcher::Event& event,
                                    const zx::Result<cldapi::EntryInfoRequest>* parentEntry) {
    auto info = fs::Stat(event.Path);
    if (!info) return zx::fail(info.error().wrap("failed to Stat"));
    const auto log = logEntry.WithField("localEventPath", event.Path);
    auto handled = handleLocalCreateOneEntry(event, *info, log, parentEntry);
    if (!handled.err) return handled.err;
    // An entry skipped for a job in flight, or found created already, comes back without
    // `skipChildren`, so a folder's contents are still visited then: new files in an old folder
    // are not passed over.
    if (!info->is_dir || handled.skipChildren) return {};
    auto entries = fs::ReadDir(event.Path);
    if (!entries) return zx::fail(entries.error().wrap("failed to ReadDir"));
    zx::log::Entry walkLog = log;
    // The folder has been handled by now, so it normally carries the identity that its entries
    // read as their parent's. Walking first would leave them without a parent to refer to.
    osutil::IterateEntriesReturnClose(
        event.Path, *entries,
        [&](const fs::FileInfo&, const std::string& entryPath) -> zx::Result<bool> {
          watcher::Event child;
          child.Path = entryPath;
          child.Action = watcher::Op::Create;
          // ID and trace are the folder's, which ties the entries to the event that led to them,
          // while each entry gets a request ID of its own because each is announced separately.
          child.ID = event.ID;
          child.Trace = event.Trace;
          child.RequestID = uuid::format(uuid::random_v4());
          // Null rather than `parentEntry`: that one is the parent of this folder, and handing it
          // down would file the entries one level too high.
          if (auto created = handleLocalCreateEvent(log, child, nullptr); !created) return zx::fail(created.error());
          return false;
        },
        kLogPrefix, walkLog);
    return {};
  }

 private:
  oneEntryResult handleLocalCreateOneEntry(const watcher::Event& event, const fs::FileInfo& info,
                                           const zx::log::Entry& log,
                                           const zx::Result<cldapi::EntryInfoRequest>* parentEntry) {
    // An early way out that spares opening the item. It does not settle a race between two jobs;
    // `StoreIfAbsent` in `callCreateRequest` does that.
    if (user_.HasOnGoingLocalJob(event.Path, log)) {
      log.Info(prefixed(" has ongoing local job, skipping this create event"));
      return {};
    }
    // What the announcement was refused with, kept beside the result so that a name conflict
    // can be recovered once the item is closed again.
    auto done = osutil::OpenReturnValueClose<osutil::NoValue>(
        event.Path, [&](const osutil::OpenResult& opened) -> zx::Result<osutil::NoValue> {
          auto state = cldapi::GetPlaceholderState(opened.Handle);
          if (!state) return zx::fail(state.error().wrap("failed to get placeholder state"));
          // The state is a set of flags, so the placeholder bit is tested alone; a placeholder
          // that has other bits set too must not be converted again.
          zx::Status created = (*state & cf::CF_PLACEHOLDER_STATE_PLACEHOLDER) != 0
                                   ? alreadyAPlaceholder(opened, event, log)
                                   : convertAndAnnounce(opened, event, log, parentEntry);
          if (!created) return zx::fail(created.error());
          return osutil::NoValue{};
        });
    if (!done.Err) return {};
    if (auto conflict = drivehttp::AsCreateDirNameConflictError(*done.Err)) {
      if (auto recovered = recoverCreateDirNameConflict(info, event.Path, *conflict, log); !recovered) {
        return {true, zx::fail(recovered.error().wrap("failed to recover from create dir name conflict"))};
      }
      // A recovered conflict counts as success for the event, but the walk below the folder must
      // not go on.
      return {true, {}};
    }
    return {false, zx::fail(done.Err->wrap("OpenReturnValueClose failed"))};
  }

  // Goes on from the identity in the placeholder instead of making a new one, so that a repeated
  // announcement names the same entry as the first.
  zx::Status alreadyAPlaceholder(const osutil::OpenResult& opened, const watcher::Event& event,
                                 const zx::log::Entry& log) {
    auto stored = identity::EntryInfoFromHandle(opened.Handle);
    if (!stored) return zx::fail(stored.error().wrap("failed to EntryInfoFromPath"));
    if (stored->Info.HasBeenCreatedOnServer == "1") {
      log.Debug(prefixed("path is already a placeholder and has been created on server"));
      return {};
    }
    // Asked before the stored time is replaced below, since the comparison needs the time that was
    // announced, not the file's present one. A file edited since then is still recognised, and the
    // Update event queued by `recognise` covers the edit.
    if (!opened.FileInfo.is_dir && finishedOnServer(*stored)) return recognise(opened, *stored, event, log);
    // An earlier attempt converted it but its announcement did not complete.
    stored->Info.LastLocalFSUpdate = modTime(opened.FileInfo);
    return announce(opened.FileInfo, *stored, event, log);
  }

  // A create that the drive client finished while nobody was there to hear of it (the provider
  // stopped before the confirmation came): the server holds the entry this placeholder names,
  // with the time that was announced. Announced again, the file would be uploaded once more only
  // for the server to refuse an entry it already has.
  bool finishedOnServer(const cldapi::EntryInfoRequest& stored) {
    auto onServer = drivehttp::GetFileInfoFromDrive(user_.Ctx, stored.Info.CollUUID, stored.Info.EntryUUID,
                                                    user_.ZxConfig.DriveDaemonAddr, user_.UserInfo->UserID);
    // With no answer, whether the entry is absent or the request failed, the create is announced
    // again.
    if (!onServer) return false;
    auto modified = rfc3339::parse(onServer->LastModificationDate);
    // Both times are cut to whole seconds, so a stored 12:00:05.9 matches a server time of
    // 12:00:05, whereas 12:00:06.0 does not. A date that cannot be parsed counts as no match.
    return modified && std::chrono::floor<std::chrono::seconds>(*modified) ==
                           std::chrono::floor<std::chrono::seconds>(stored.Info.LastLocalFSUpdate);
  }

  // Taken in as the server's confirmation of a create is: the placeholder is marked created, and
  // the write handler then marks it in sync or sends what changed since.
  zx::Status recognise(const osutil::OpenResult& opened, const cldapi::EntryInfoRequest& stored,
                       const watcher::Event& event, const zx::log::Entry& log) {
    // Marked before the Update is queued, so that the job finds the entry created; if marking
    // fails, nothing is queued and the event fails.
    if (auto updated = placeholder::UpdateMetaDataFromHandle(opened.Handle, event.Path, stored, log,
                                                             {placeholder::WithHasBeenCreatedOnServer("1")});
        !updated)
      return zx::fail(updated.error().wrap("failed to mark as created on server"));
    log.Info(prefixed("the server already holds the entry, marked as created on server"));
    watcher::Event update;
    update.Path = event.Path;
    update.Action = watcher::Op::Update;
    update.IsOfInterest = true;
    update.Trace = event.Trace;
    QueueManualInjectEvents(user_, {update}, log);
    return {};
  }

  zx::Status convertAndAnnounce(const osutil::OpenResult& opened, const watcher::Event& event,
                                const zx::log::Entry& log,
                                const zx::Result<cldapi::EntryInfoRequest>* parentEntry) {
    // From here on the item is a placeholder marked as not created. If the announcement then
    // fails, the next Create for the path takes the `alreadyAPlaceholder` way.
    auto converted = convertToPlaceholderFromLocalEvent(opened, event.Path, log, parentEntry);
    if (!converted) return zx::fail(converted.error());
    return announce(opened.FileInfo, *converted, event, log);
  }

  zx::Status announce(const fs::FileInfo& info, const cldapi::EntryInfoRequest& entryInfo,
                      const watcher::Event& event, const zx::log::Entry& log) {
    // The wrapped error still has to be recognised as a name conflict by
    // `handleLocalCreateOneEntry`, which looks for one after the item is closed.
    auto sent = callCreateRequest(info, entryInfo, event, log);
    if (!sent) return zx::fail(sent.error().wrap("failed to call create request"));
    return {};
  }

  // Draws a random entry UUID on each call, so it serves only items without an identity; a second
  // call for the same item would yield a different entry.
  zx::Result<cldapi::EntryInfoRequest> identityFromLocalEvent(
      const std::string& path, const fs::FileInfo& info, const zx::Result<cldapi::EntryInfoRequest>* parentEntry) {
    // A given `parentEntry` is used even when it holds an error: the create then fails with that
    // error and the parent is not read again.
    auto parent = parentEntry != nullptr ? *parentEntry : placeholder::EntryInfoFromPath(winpath::dir(path));
    if (!parent) return zx::fail(parent.error().wrap("failed to EntryInfoFromPath"));
    // The parent's own directory UUID becomes the new entry's `ParentUUID`; collection and
    // maintainer are taken over unchanged.
    auto scope = placeholder::GetScopeInfo(*parent);
    if (!scope) return zx::fail(scope.error().wrap("failed to GetParentInfo"));
    auto version = drivetype::NewVersion();
    if (!version) return zx::fail(version.error().wrap("failed to NewVersion"));
    return cldapi::EntryInfoRequest{
        .Info = {.CollUUID = scope->CollUUID,
                 .ParentUUID = scope->DirUUID,
                 .EntryUUID = uuid::random_v4(),
                 .MaintainerUUID = scope->MaintainerUUID,
                 .LastLocalFSUpdate = modTime(info),
                 .Version = std::vector<std::uint8_t>(version->begin(), version->end()),
                 .HasBeenCreatedOnServer = std::string(kNotCreatedOnServer)},
        .DriveFSType = drivetype::String(info.is_dir ? drivetype::FSType_DIR : drivetype::FSType_FILE)};
  }

  zx::Result<cldapi::EntryInfoRequest> convertToPlaceholderFromLocalEvent(
      const osutil::OpenResult& opened, const std::string& path, const zx::log::Entry& log,
      const zx::Result<cldapi::EntryInfoRequest>* parentEntry) {
    auto entryInfo = identityFromLocalEvent(path, opened.FileInfo, parentEntry);
    if (!entryInfo) return zx::fail(entryInfo.error().wrap("failed to makeIdentityFromLocalEvent"));
    // Encoded before the file system is touched, so a failure here leaves an ordinary file or
    // folder behind.
    auto bytes = identity::Marshal(*entryInfo);
    if (!bytes) {
      return zx::fail(bytes.error().wrap("failed to MarshalIdentity").wrap("failed to makeIdentityFromLocalEvent"));
    }
    if (auto converted = cldapi::ConvertToPlaceholder(opened.Handle, *bytes, cf::CF_CONVERT_FLAG_NONE, log);
        !converted) {
      return zx::fail(converted.error().wrap("failed to ConvertToPlaceholderFromPath"));
    }
    log.Debug(prefixed("successfully converted to placeholder"));
    return entryInfo;
  }

  zx::Status callCreateRequest(const fs::FileInfo& info, const cldapi::EntryInfoRequest& entryInfo,
                               const watcher::Event& event, const zx::log::Entry& logEntry) {
    // A context of its own lets this one request be cancelled, with a cause, through
    // `CancelCauseFunc` without ending the user's other work.
    auto own = zx::with_cancel(user_.Ctx);
    drivehttp::LocalCreateRequest request;
    request.Ctx = own.ctx;
    request.CancelCauseFunc = [cancel = own.cancel](zx::Error cause) { cancel(std::move(cause)); };
    request.EntryInfo = entryInfo;
    request.Path = event.Path;
    // An ID that came with the event is kept; one is made up only if it is empty.
    request.RequestID = event.RequestID.empty() ? uuid::format(uuid::random_v4()) : event.RequestID;
    request.UserID = user_.UserInfo->UserID;
    request.SentFile = info;
    const auto log = logEntry.WithField("requestID", request.RequestID);
    // Held before the send, so that a second job for the path and a restore during the send both
    // see the announcement in flight.
    if (!user_.OnGoingLocalCreateJob.StoreIfAbsent(event.Path, request)) {
      log.Info(prefixed(" has ongoing local job, skipping this create event"));
      return {};
    }
    auto sent = drivehttp::SendCreateRequest(info, request, user_.ZxConfig.DriveDaemonAddr, funcs_);
    if (!sent) {
      // Taken out again on every failed send, or later Create events for the path would be skipped
      // as in flight. After a successful send the record stays in place when this method returns.
      user_.OnGoingLocalCreateJob.Delete(event.Path);
      // Recognised by the message text alone, so rewording that message would turn this case into
      // a failure. It counts as handled, as the create is under way already.
      if (sent.error().message().find("already in progress") != std::string::npos) {
        log.Warn(prefixed("create request already in progress"));
        return {};
      }
      // Passed on without this method's wrapping, since the caller recovers from it rather than
      // reporting a failed send.
      if (drivehttp::AsCreateDirNameConflictError(sent.error())) return sent;
      return zx::fail(sent.error().wrap("failed to send create request"));
    }
    log.Info(prefixed("successfully send create request"));
    return {};
  }

  // Must run with the item closed, because the restore moves the folder away. A file with the same
  // conflict is refused here, and its event ends in an error.
  zx::Status recoverCreateDirNameConflict(const fs::FileInfo& info, const std::string& path,
                                          const drivehttp::CreateDirNameConflictError& conflict,
                                          const zx::log::Entry& logEntry) {
    if (!info.is_dir) return zx::fail("name conflict recovery is only supported for directories");
    auto local = placeholder::EntryInfoFromPath(path);
    // The identity is wanted only for the log entry, so a folder whose identity cannot be read is
    // logged with default values and recovered all the same.
    const cldapi::EntryMetaData known = local ? local->Info : cldapi::EntryMetaData{};
    logEntry.WithField("collUUID", uuid::format(known.CollUUID))
        .WithField("parentUUID", uuid::format(known.ParentUUID))
        .WithField("localEntryUUID", uuid::format(known.EntryUUID))
        .WithField("localVersion", hex::encode(known.Version))
        .WithField("serverEntryUUID", hex::encode(conflict.ConflictInfo.ServerEntryUUID))
        .WithField("serverVersion", hex::encode(conflict.ConflictInfo.ServerVersion))
        .WithField("serverLastModTime", conflict.ConflictInfo.ServerLastModTime)
        .WithField("errorMessage", conflict.ConflictInfo.ErrorMessage)
        .Warn(prefixed("create dir name conflict detected; starting automatic recovery"));
    auto restored = placeholder::PerformRestore(user_.Ctx, user_, path, kLogPrefix, logEntry,
                                                {placeholder::WithBackUpReason(placeholder::BackupReason::NameConflict)});
    if (restored.Err) return zx::fail(restored.Err->wrap("failed to restore from create dir name conflict"));
    logEntry.Info(prefixed("successfully recovered from create dir name conflict by restoring the directory to") +
                  restored.BackupPath);
    return {};
  }

  usercontext::UserContext& user_;
  const drivehttp::LocalChangesFuncs& funcs_;
};

}  // namespace

// `parentEntry` is passed through as it came, null included, and is not kept after the call.
Status localChangesHandler::handleLocalCreateEvent(const log::Entry& logEntry, const watcher::Event& event,
                                                   const Result<cldapi::EntryInfoRequest>* parentEntry) {
  return createHandler(*userContext_, driveHTTPFuncs_).handleLocalCreateEvent(logEntry, event, parentEntry);
}

}  // namespace zx::skyfold::local_changes_handler
