#include <fmt/format.h>

#include "provider/drive_interface/drivehttp/form.hpp"
#include "provider/drive_interface/drivehttp/json_list.hpp"
#include "provider/drive_interface/drivehttp/operations.hpp"
#include "provider/drive_interface/drivetype/json_decode.hpp"

namespace zx::skyfold::drivehttp {

namespace {

namespace json = drivetype::json;

Status decodeUser(const nlohmann::json& value, SkyfoldUserResponse& user) {
  if (auto ok = json::RequireObject(value, "SkyfoldUserResponse"); !ok) return ok;
  for (auto st : {json::Text(value, "user_id", user.UserID), json::Text(value, "coll_uuid", user.DefaultCollUUID),
                  json::Text(value, "root_dir_uuid", user.RootDirUUID),
                  json::Text(value, "root_dir_version", user.RootDirVersion),
                  json::Flag(value, "is_cloud_locked", user.IsCloudLocked)}) {
    if (!st) return st;
  }
  return {};
}

}  // namespace

Result<std::vector<SkyfoldUserResponse>> DecodeSkyfoldUsers(std::string_view body) {
  return DecodeJSONList<SkyfoldUserResponse>(body, decodeUser);
}

Result<FetchFileResponse> DecodeFetchFileResponse(std::string_view body) {
  auto value = json::Parse(body);
  if (!value) return std::unexpected(value.error());
  if (auto ok = json::RequireObject(*value, "FetchFileResponse"); !ok) return std::unexpected(ok.error());
  FetchFileResponse file;
  for (auto st : {json::Text(*value, "id", file.ID), json::Text(*value, "lastModificationDate", file.LastModificationDate)}) {
    if (!st) return std::unexpected(st.error());
  }
  if (const auto* acl = json::Member(*value, "acl")) {
    if (auto st = drivetype::DecodeACLNodeInfo(*acl, file.ACL); !st) return std::unexpected(st.error());
  }
  if (const auto* lock = json::Member(*value, "lockInfo")) {
    if (auto st = drivetype::DecodeLockInfo(*lock, file.LockInfo); !st) return std::unexpected(st.error());
  }
  if (json::Member(*value, "size") != nullptr) {
    std::uint64_t size = 0;
    if (auto st = json::Unsigned(*value, "size", size); !st) return std::unexpected(st.error());
    file.Size = size;
  }
  return file;
}

Result<std::vector<SkyfoldUserResponse>> GetSkyfoldUsers(const Context& ctx, std::string_view address) {
  constexpr std::string_view route = "/get/cloud/users";
  auto body = CallHTTPEndByte(ctx, Form{}, address, route);
  if (!body) return std::unexpected(body.error().wrap(fmt::format("failed to call http endpoint: {}", route)));
  auto users = DecodeSkyfoldUsers(*body);
  if (!users) return std::unexpected(users.error().wrap("failed to unmarshal response"));
  return users;
}

Result<FetchFileResponse> GetFileInfoFromDrive(const Context& ctx, const zx::uuid::Bytes& collID,
                                               const zx::uuid::Bytes& fileID, std::string_view address,
                                               std::string_view userID) {
  constexpr std::string_view route = "/file/info";
  const Form form = {{"uid", std::string(userID)}, {"collid", Base64URL(collID)}, {"fileid", Base64URL(fileID)}};
  auto body = CallHTTPEndByte(ctx, form, address, route);
  if (!body) return std::unexpected(body.error().wrap(fmt::format("failed to call http endpoint: {}", route)));
  auto file = DecodeFetchFileResponse(*body);
  if (!file) return std::unexpected(file.error().wrap("failed to unmarshal response"));
  return file;
}

Result<std::string> GetFileLockUserID(const Context& ctx, const zx::uuid::Bytes& collID, const zx::uuid::Bytes& fileID,
                                      std::string_view address, std::string_view userID) {
  auto file = GetFileInfoFromDrive(ctx, collID, fileID, address, userID);
  if (!file) {
    return std::unexpected(file.error().wrap(fmt::format("failed to get file info for collUUID: {}, fileUUID: {}",
                                                         UUIDText(collID), UUIDText(fileID))));
  }
  return file->LockInfo.LockedByUserID;
}

Result<std::string> GetNodePathInfo(const Context& ctx, const zx::uuid::Bytes& collID, const zx::uuid::Bytes& nodeID,
                                    std::string_view address, std::string_view userID) {
  const Form form = {{"uid", std::string(userID)}, {"collUUID", UUIDText(collID)}, {"nodeUUID", UUIDText(nodeID)}};
  auto body = CallHTTPEndByte(ctx, form, address, "/node/path_info");
  if (!body) {
    return std::unexpected(body.error().wrap(fmt::format(
        "failed to call node path info endpoint for collUUID: {}, nodeUUID: {}", UUIDText(collID), UUIDText(nodeID))));
  }
  return body;
}

}  // namespace zx::skyfold::drivehttp
