#pragma once

// The records of the provider's loopback replies, as the command line and the diagnostics pages
// read them: a placeholder's identity and platform state in text form, and the answers of the
// user and restore routes. JSON keys follow the field order.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "provider/cldapi/entry_info.hpp"
#include "provider/cldapi/placeholder_info.hpp"

namespace zx::skyfold::httptype {

struct EntryInfo {
  std::string EntryUUID;
  std::string ParentUUID;
  std::string MaintainerUUID;
  std::string CollUUID;
  std::string DriveFSType;
  std::string RootDirUUID;
  std::string LinkedCollUUID;
  std::string LastLocalFSUpdate;  // RFC 3339, whole seconds
  std::string Version;            // base64url with its "=" fill
  std::string HasBeenCreatedOnServer;
};

struct StandardInfo {
  std::int64_t OnDiskDataSize = 0;
  std::int64_t ValidatedDataSize = 0;
  std::int64_t ModifiedDataSize = 0;
  std::int64_t PropertiesSize = 0;
  std::string PinState;
  std::string InSyncState;
  std::int64_t FileID = 0;
  std::int64_t SyncRootFileID = 0;
  std::uint32_t FileIdentityLength = 0;
};

struct IsPlaceholderResponse {
  bool IsPlaceholder = false;
};

struct IsCloudLockedResponse {
  bool IsCloudLocked = false;
};

struct RestoreResponse {
  std::string BackUpPath;
  bool IsCloudLocked = false;
  std::string ErrorMessage;
  int HTTPStatus = 200;
};

// The shell extension's links and lock state of one item; JSON keys are the field names.
struct PlaceholderURL {
  std::string ViewURL;      // the local web application's page, with the user
  std::string ShareURL;     // its share dialog; empty for files, the sync root and the downloads folder
  std::string CopyLinkURL;  // the public web application's page, without the user
  bool IsLocked = false;
  std::string LockedBy;
  std::string FSType;  // "FILE", "DIR" or "LINK"

  friend bool operator==(const PlaceholderURL&, const PlaceholderURL&) = default;
};

// One field of a placeholder identity that the test aid damages.
using CorruptMode = std::string;
inline const CorruptMode CorruptModeEntryUUID = "entry_uuid";
inline const CorruptMode CorruptModeHasBeenCreatedOnServer = "has_been_created_on_server";

EntryInfo ConvertToHTTPEntryInfo(const cldapi::EntryInfoRequest& entry);
StandardInfo ConvertToHTTPStandardInfo(const cldapi::PlaceholderStandardInfo& info);
// "CF_PIN_STATE_PINNED", ...; "unknown CF_PIN_STATE value: %d" for a number outside the enum.
std::string PinStateName(std::uint32_t state);
std::string InSyncStateName(std::uint32_t state);

std::string FormatCorruptPlaceholderModes(const std::vector<CorruptMode>& modes);
// Fails at the first element that is neither mode, naming it as it stood (an empty one too).
zx::Result<std::set<CorruptMode>> ParseCorruptPlaceholderModes(std::string_view text);

void to_json(nlohmann::ordered_json& j, const EntryInfo& v);
void to_json(nlohmann::ordered_json& j, const StandardInfo& v);
void to_json(nlohmann::ordered_json& j, const IsPlaceholderResponse& v);
void to_json(nlohmann::ordered_json& j, const IsCloudLockedResponse& v);
void to_json(nlohmann::ordered_json& j, const RestoreResponse& v);
void to_json(nlohmann::ordered_json& j, const PlaceholderURL& v);

// The command line's reading of the replies: keys it does not know are ignored, missing ones
// leave the zero value; a value of another JSON type fails.
void from_json(const nlohmann::ordered_json& j, EntryInfo& v);
void from_json(const nlohmann::ordered_json& j, StandardInfo& v);
void from_json(const nlohmann::ordered_json& j, IsPlaceholderResponse& v);
void from_json(const nlohmann::ordered_json& j, RestoreResponse& v);
void from_json(const nlohmann::ordered_json& j, PlaceholderURL& v);

}  // namespace zx::skyfold::httptype
