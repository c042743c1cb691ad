#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/rfc3339.hpp"
#include "common/uuid.hpp"
#include "provider/shell_extension_interface/httpserver/httptype/httptype.hpp"

namespace zx::skyfold::httptype {
namespace {

std::string timeText(const cldapi::EntryMetaData& info) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(info.LastLocalFSUpdate);
  if (info.LastLocalFSUpdateOffset) return rfc3339::format_with_offset(seconds, *info.LastLocalFSUpdateOffset);
  return rfc3339::format_local(seconds);
}

}  // namespace

EntryInfo ConvertToHTTPEntryInfo(const cldapi::EntryInfoRequest& entry) {
  const auto& info = entry.Info;
  return EntryInfo{
      .EntryUUID = uuid::format(info.EntryUUID),
      .ParentUUID = uuid::format(info.ParentUUID),
      .MaintainerUUID = uuid::format(info.MaintainerUUID),
      .CollUUID = uuid::format(info.CollUUID),
      .DriveFSType = entry.DriveFSType,
      .RootDirUUID = uuid::format(info.RootDirUUID),
      .LinkedCollUUID = uuid::format(info.LinkedCollUUID),
      .LastLocalFSUpdate = timeText(info),
      .Version = base64::encode(info.Version, base64::Variant::url),
      .HasBeenCreatedOnServer = info.HasBeenCreatedOnServer,
  };
}

void to_json(nlohmann::ordered_json& j, const EntryInfo& v) {
  j = nlohmann::ordered_json{{"entry_uuid", v.EntryUUID},
                             {"parent_uuid", v.ParentUUID},
                             {"maintainer_uuid", v.MaintainerUUID},
                             {"coll_uuid", v.CollUUID},
                             {"drive_fstype", v.DriveFSType},
                             {"root_dir_uuid", v.RootDirUUID},
                             {"linked_coll_uuid", v.LinkedCollUUID},
                             {"last_local_fs_update", v.LastLocalFSUpdate},
                             {"version", v.Version},
                             {"has_been_created_on_server", v.HasBeenCreatedOnServer}};
}

}  // namespace zx::skyfold::httptype
