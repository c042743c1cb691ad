#include <nlohmann/json.hpp>

#include "provider/shell_extension_interface/httpserver/httptype/httptype.hpp"

namespace zx::skyfold::httptype {
namespace {

// The key's value when present; a reply that is no object, or a value of another type, throws
// the decoder's error.
template <class T>
void read(const nlohmann::ordered_json& j, const char* key, T& field) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "reply is not a JSON object", &j);
  if (auto found = j.find(key); found != j.end() && !found->is_null()) found->get_to(field);
}

}  // namespace

void from_json(const nlohmann::ordered_json& j, EntryInfo& v) {
  read(j, "entry_uuid", v.EntryUUID);
  read(j, "parent_uuid", v.ParentUUID);
  read(j, "maintainer_uuid", v.MaintainerUUID);
  read(j, "coll_uuid", v.CollUUID);
  read(j, "drive_fstype", v.DriveFSType);
  read(j, "root_dir_uuid", v.RootDirUUID);
  read(j, "linked_coll_uuid", v.LinkedCollUUID);
  read(j, "last_local_fs_update", v.LastLocalFSUpdate);
  read(j, "version", v.Version);
  read(j, "has_been_created_on_server", v.HasBeenCreatedOnServer);
}

void from_json(const nlohmann::ordered_json& j, StandardInfo& v) {
  read(j, "on_disk_data_size", v.OnDiskDataSize);
  read(j, "validated_data_size", v.ValidatedDataSize);
  read(j, "modified_data_size", v.ModifiedDataSize);
  read(j, "properties_size", v.PropertiesSize);
  read(j, "pin_state", v.PinState);
  read(j, "in_sync_state", v.InSyncState);
  read(j, "file_id", v.FileID);
  read(j, "sync_root_file_id", v.SyncRootFileID);
  read(j, "file_identity_length", v.FileIdentityLength);
}

void from_json(const nlohmann::ordered_json& j, IsPlaceholderResponse& v) { read(j, "is_placeholder", v.IsPlaceholder); }

void from_json(const nlohmann::ordered_json& j, RestoreResponse& v) {
  read(j, "back_up_path", v.BackUpPath);
  read(j, "is_cloud_locked", v.IsCloudLocked);
  read(j, "error_message", v.ErrorMessage);
  read(j, "http_status", v.HTTPStatus);
}

void from_json(const nlohmann::ordered_json& j, PlaceholderURL& v) {
  read(j, "ViewURL", v.ViewURL);
  read(j, "ShareURL", v.ShareURL);
  read(j, "CopyLinkURL", v.CopyLinkURL);
  read(j, "IsLocked", v.IsLocked);
  read(j, "LockedBy", v.LockedBy);
  read(j, "FSType", v.FSType);
}

}  // namespace zx::skyfold::httptype
