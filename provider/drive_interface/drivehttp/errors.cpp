#include "provider/drive_interface/drivehttp/errors.hpp"

#include <fmt/format.h>

#include <memory>

#include "common/trim.hpp"
#include "provider/drive_interface/drivetype/json_decode.hpp"

namespace zx::skyfold::drivehttp {

namespace {

constexpr std::string_view kCreateDirRoute = "/create/cloud/dir";

Result<NameConflictInfo> decodeConflict(std::string_view body) {
  namespace json = drivetype::json;
  auto value = json::Parse(zx::TrimSpace(body));
  if (!value) return std::unexpected(value.error());
  if (auto ok = json::RequireObject(*value, "NameConflictInfo"); !ok) return std::unexpected(ok.error());
  NameConflictInfo info;
  for (auto st : {json::Text(*value, "error_message", info.ErrorMessage),
                  json::Text(*value, "server_last_mod_time", info.ServerLastModTime),
                  json::Bytes(*value, "server_entry_uuid", info.ServerEntryUUID),
                  json::Bytes(*value, "server_version", info.ServerVersion)}) {
    if (!st) return std::unexpected(st.error());
  }
  return info;
}

}  // namespace

std::string HTTPError::Error() const {
  return fmt::format("endpoint {} call failed with status {}. Body: {}", Endpoint, StatusCode, Body);
}

std::string CreateDirNameConflictError::Error() const {
  return fmt::format("create cloud dir name conflict: {}", ConflictInfo.ErrorMessage);
}

zx::Error NewHTTPError(HTTPError err) {
  std::string text = err.Error();
  return zx::Error(std::move(text)).with_detail(std::make_shared<HTTPError>(std::move(err)));
}

std::optional<zx::Error> constructCreateDirNameConflictError(const zx::Error& err) {
  auto httpErr = AsHTTPError(err);
  if (!httpErr || httpErr->Endpoint != kCreateDirRoute || httpErr->StatusCode != 409) return std::nullopt;
  auto info = decodeConflict(httpErr->Body);
  if (!info || info->ErrorMessage.find("NAME_CONFLICT") == std::string::npos) return std::nullopt;
  auto conflict = std::make_shared<CreateDirNameConflictError>();
  conflict->HTTPErr = std::move(*httpErr);
  conflict->ConflictInfo = std::move(*info);
  return err.wrap_as(conflict->Error()).with_detail(std::move(conflict));
}

std::optional<HTTPError> AsHTTPError(const zx::Error& err) {
  if (const auto* found = err.detail<HTTPError>()) return *found;
  return std::nullopt;
}

std::optional<CreateDirNameConflictError> AsCreateDirNameConflictError(const zx::Error& err) {
  if (const auto* found = err.detail<CreateDirNameConflictError>()) return *found;
  return std::nullopt;
}

}  // namespace zx::skyfold::drivehttp
