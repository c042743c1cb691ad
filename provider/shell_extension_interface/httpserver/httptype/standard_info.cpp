#include <array>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "provider/shell_extension_interface/httpserver/httptype/httptype.hpp"

namespace zx::skyfold::httptype {
namespace {

constexpr std::array<std::string_view, 5> kPinStates = {"CF_PIN_STATE_UNSPECIFIED", "CF_PIN_STATE_PINNED",
                                                        "CF_PIN_STATE_UNPINNED", "CF_PIN_STATE_EXCLUDED",
                                                        "CF_PIN_STATE_INHERIT"};
constexpr std::array<std::string_view, 2> kInSyncStates = {"CF_IN_SYNC_STATE_NOT_IN_SYNC", "CF_IN_SYNC_STATE_IN_SYNC"};

}  // namespace

std::string PinStateName(std::uint32_t state) {
  if (state < kPinStates.size()) return std::string(kPinStates[state]);
  return fmt::format("unknown CF_PIN_STATE value: {}", state);
}

std::string InSyncStateName(std::uint32_t state) {
  if (state < kInSyncStates.size()) return std::string(kInSyncStates[state]);
  return fmt::format("unknown CF_IN_SYNC_STATE value: {}", state);
}

StandardInfo ConvertToHTTPStandardInfo(const cldapi::PlaceholderStandardInfo& info) {
  return StandardInfo{
      .OnDiskDataSize = info.OnDiskDataSize,
      .ValidatedDataSize = info.ValidatedDataSize,
      .ModifiedDataSize = info.ModifiedDataSize,
      .PropertiesSize = info.PropertiesSize,
      .PinState = PinStateName(static_cast<std::uint32_t>(info.PinState)),
      .InSyncState = InSyncStateName(static_cast<std::uint32_t>(info.InSyncState)),
      .FileID = info.FileID,
      .SyncRootFileID = info.SyncRootFileID,
      .FileIdentityLength = info.FileIdentityLength,
  };
}

void to_json(nlohmann::ordered_json& j, const StandardInfo& v) {
  j = nlohmann::ordered_json{{"on_disk_data_size", v.OnDiskDataSize},
                             {"validated_data_size", v.ValidatedDataSize},
                             {"modified_data_size", v.ModifiedDataSize},
                             {"properties_size", v.PropertiesSize},
                             {"pin_state", v.PinState},
                             {"in_sync_state", v.InSyncState},
                             {"file_id", v.FileID},
                             {"sync_root_file_id", v.SyncRootFileID},
                             {"file_identity_length", v.FileIdentityLength}};
}

}  // namespace zx::skyfold::httptype
