/*
 * Turns a local create or a local write into a form for the drive client and sends it through a
 * function that the caller supplies in LocalChangesFuncs. Both entry points work on a copy of the
 * record that has passed through EnsureRequestID, and they check the record before anything is
 * sent, so a refused record causes no call. A create branches on whether the item is a folder, and
 * each branch has its own route, field names and send function.
 */
#include "provider/drive_interface/drivehttp/errors.hpp"
#include "provider/drive_interface/drivehttp/form.hpp"
#include "provider/drive_interface/drivehttp/operations.hpp"

namespace zx::skyfold::drivehttp {

namespace {

// A version whose bytes are all zero counts as one that was not set; a single non-zero byte is
// enough to pass.
bool allZero(const drivetype::Version& v) {
  for (auto b : v) {
    if (b != 0) return false;
  }
  return true;
}

// Checks without a stack: they describe the caller's record, not a failure on the way.
zx::Error plain(std::string text) { return zx::Error(std::move(text)); }

}  // namespace

Status SendCreateRequest(const platform::fs::FileInfo& item, const LocalCreateRequest& original,
                         std::string_view address, const LocalChangesFuncs& funcs) {
  // The caller's record is const and stays as it was, so a caller that needs the id for a later
  // call must set it beforehand.
  const LocalCreateRequest request = original.EnsureRequestID();
  const cldapi::EntryMetaData& info = request.EntryInfo.Info;
  if (item.is_dir) {
    const Form form = {{"uid", request.UserID},
                       {"collUUID", UUIDText(info.CollUUID)},
                       {"parentUUID", UUIDText(info.ParentUUID)},
                       {"entryUUID", UUIDText(info.EntryUUID)},
                       {"name", FinalPathComponent(request.Path)},
                       {"version", Base64URL(info.Version)},
                       {"request_id", request.RequestID}};
    auto sent = funcs.CreateDirRequestFunc(request.Ctx, form, address, "/create/cloud/dir");
    if (sent) return {};
    // A recognised name conflict replaces the transport's error; any other failure goes back
    // unchanged.
    if (auto conflict = constructCreateDirNameConflictError(sent.error())) return std::unexpected(*conflict);
    return sent;
  }
  // The clock's epoch, which is a default time_point, stands for a missing time. The check sits
  // below the folder branch because the folder form carries no time.
  if (info.LastLocalFSUpdate == std::chrono::system_clock::time_point{})
    return std::unexpected(plain("lastLocalFSUpdate is not set"));
  const Form form = {{"uid", request.UserID},
                     {"collUUID", UUIDText(info.CollUUID)},
                     {"dirUUID", UUIDText(info.ParentUUID)},
                     {"entryUUID", UUIDText(info.EntryUUID)},
                     {"version", Base64URL(info.Version)},
                     {"last_modification_date", TimeText(info.LastLocalFSUpdate)},
                     {"path", request.Path},
                     {"request_id", request.RequestID}};
  return funcs.UploadFileRequestFunc(request.Ctx, form, address, "/upload/cloud/file/start");
}

Status SendUpdateRequest(const LocalWriteRequest& original, std::string_view address, const LocalChangesFuncs& funcs) {
  const LocalWriteRequest request = original.EnsureRequestID();
  if (request.NewModTime == std::chrono::system_clock::time_point{})
    return std::unexpected(plain("lastLocalFSUpdate is not set"));
  // A write needs both values; when both are missing, the time is the one reported.
  if (allZero(request.NewVersion)) return std::unexpected(plain("newVersion is not set"));
  const Form form = {{"uid", request.UserID},
                     {"collUUID", UUIDText(request.CollUUID)},
                     {"dirUUID", UUIDText(request.DirUUID)},
                     {"entryUUID", UUIDText(request.EntryUUID)},
                     {"last_modification_date", TimeText(request.NewModTime)},
                     {"path", request.Path},
                     {"version", Base64URL(request.NewVersion)},
                     {"request_id", request.RequestID}};
  return funcs.UpdateFileRequestFunc(request.Ctx, form, address, "/update/cloud/file/start");
}

}  // namespace zx::skyfold::drivehttp
