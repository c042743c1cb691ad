#include "provider/drive_interface/drivehttp/form.hpp"
#include "provider/drive_interface/drivehttp/operations.hpp"

namespace zx::skyfold::drivehttp {

Status Rename(const Context& ctx, const cldapi::NotifyRenameOrMoveRequest& request, std::string_view address,
              const CallHTTPFunc& call) {
  const cldapi::EntryMetaData& info = request.EntryInfo.Info;
  const Form form = {{"uid", request.UserID},
                     {"collid", Base64URL(info.CollUUID)},
                     {"dirid", Base64URL(info.ParentUUID)},
                     {"eid", Base64URL(info.EntryUUID)},
                     {"type", request.EntryInfo.DriveFSType},
                     {"name", FinalPathComponent(request.FullPath)},
                     {"new_name", FinalPathComponent(request.FullTargetPath)},
                     {"request_id", request.Trace}};
  return call(ctx, form, address, "/rename");
}

Status Delete(const Context& ctx, const cldapi::RequestContext& request, std::string_view address,
              const CallHTTPFunc& call) {
  const cldapi::EntryMetaData& info = request.EntryInfo.Info;
  const Form form = {{"uid", request.UserID},
                     {"collid", Base64URL(info.CollUUID)},
                     {"eid", Base64URL(info.EntryUUID)},
                     {"type", request.EntryInfo.DriveFSType}};
  return call(ctx, form, address, "/delete");
}

Status Move(const Context& ctx, const zx::uuid::Bytes& newParentID, std::string_view entryName,
            const cldapi::EntryInfoRequest& entry, std::string_view userID, std::string_view address,
            const CallHTTPFunc& call) {
  const Form form = {{"uid", std::string(userID)},
                     {"collid", Base64URL(entry.Info.CollUUID)},
                     {"dirid", Base64URL(entry.Info.ParentUUID)},
                     {"eid", Base64URL(entry.Info.EntryUUID)},
                     {"new_parent_id", Base64URL(newParentID)},
                     {"type", entry.DriveFSType},
                     {"name", std::string(entryName)}};
  return call(ctx, form, address, "/move");
}

Status lockOperationRequest(const Context& ctx, const zx::uuid::Bytes& collID, const zx::uuid::Bytes& entryID,
                            const CallHTTPFunc& call, std::string_view userID, std::string_view address,
                            std::string_view route) {
  const Form form = {{"uid", std::string(userID)}, {"collid", Base64URL(collID)}, {"eid", Base64URL(entryID)}};
  return call(ctx, form, address, route);
}

Status Lock(const Context& ctx, const zx::uuid::Bytes& collID, const zx::uuid::Bytes& entryID, std::string_view userID,
            std::string_view address, const CallHTTPFunc& call) {
  return lockOperationRequest(ctx, collID, entryID, call, userID, address, "/lock");
}

Status Unlock(const Context& ctx, const zx::uuid::Bytes& collID, const zx::uuid::Bytes& entryID,
              std::string_view userID, std::string_view address, const CallHTTPFunc& call) {
  return lockOperationRequest(ctx, collID, entryID, call, userID, address, "/unlock");
}

}  // namespace zx::skyfold::drivehttp
