#include <nlohmann/json.hpp>

#include "provider/shell_extension_interface/httpserver/httptype/httptype.hpp"

namespace zx::skyfold::httptype {

void to_json(nlohmann::ordered_json& j, const IsPlaceholderResponse& v) {
  j = nlohmann::ordered_json{{"is_placeholder", v.IsPlaceholder}};
}

void to_json(nlohmann::ordered_json& j, const IsCloudLockedResponse& v) {
  j = nlohmann::ordered_json{{"is_cloud_locked", v.IsCloudLocked}};
}

void to_json(nlohmann::ordered_json& j, const RestoreResponse& v) {
  j = nlohmann::ordered_json{{"back_up_path", v.BackUpPath},
                             {"is_cloud_locked", v.IsCloudLocked},
                             {"error_message", v.ErrorMessage},
                             {"http_status", v.HTTPStatus}};
}

void to_json(nlohmann::ordered_json& j, const PlaceholderURL& v) {
  j = nlohmann::ordered_json{{"ViewURL", v.ViewURL},   {"ShareURL", v.ShareURL}, {"CopyLinkURL", v.CopyLinkURL},
                             {"IsLocked", v.IsLocked}, {"LockedBy", v.LockedBy}, {"FSType", v.FSType}};
}

}  // namespace zx::skyfold::httptype
