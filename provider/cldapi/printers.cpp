#include "provider/cldapi/printers.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/rfc3339.hpp"
#include "common/uuid.hpp"
#include "platform/win32/guid_text.hpp"
#include "platform/win32/wide.hpp"
#include "provider/cldapi/check.hpp"
#include "provider/drive_interface/drivetype/ids.hpp"

namespace zx::skyfold::cldapi {
namespace {

using Name = std::pair<std::uint32_t, std::string_view>;

// One enumeration: its constants' common prefix, the suffix of each value, and the fallback
// text (with the value in decimal) for a value that has no name.
template <std::size_t N>
struct Names {
  std::string_view prefix;
  std::array<Name, N> suffixes;
  std::string_view fallback;

  std::string operator()(std::uint32_t v) const {
    for (const auto& [value, suffix] : suffixes) {
      if (value == v) return fmt::format("{}{}", prefix, suffix);
    }
    return fmt::format(fmt::runtime(fallback), v);
  }
};
template <std::size_t N>
Names(std::string_view, std::array<Name, N>, std::string_view) -> Names<N>;

constexpr Names kOperationType{"CF_OPERATION_TYPE_",
                               std::array<Name, 8>{{{0, "TRANSFER_DATA"},
                                                    {1, "RETRIEVE_DATA"},
                                                    {2, "ACK_DATA"},
                                                    {3, "RESTART_HYDRATION"},
                                                    {4, "TRANSFER_PLACEHOLDERS"},
                                                    {5, "ACK_DEHYDRATE"},
                                                    {6, "ACK_DELETE"},
                                                    {7, "ACK_RENAME"}}},
                               "no name for CF_OPERATION_TYPE {}"};
constexpr Names kInSyncPolicy{"CF_INSYNC_POLICY_",
                              std::array<Name, 15>{{{0, "NONE"},
                                                    {0x1, "TRACK_FILE_CREATION_TIME"},
                                                    {0x2, "TRACK_FILE_READONLY_ATTRIBUTE"},
                                                    {0x4, "TRACK_FILE_HIDDEN_ATTRIBUTE"},
                                                    {0x8, "TRACK_FILE_SYSTEM_ATTRIBUTE"},
                                                    {0x10, "TRACK_DIRECTORY_CREATION_TIME"},
                                                    {0x20, "TRACK_DIRECTORY_READONLY_ATTRIBUTE"},
                                                    {0x40, "TRACK_DIRECTORY_HIDDEN_ATTRIBUTE"},
                                                    {0x80, "TRACK_DIRECTORY_SYSTEM_ATTRIBUTE"},
                                                    {0x100, "TRACK_FILE_LAST_WRITE_TIME"},
                                                    {0x200, "TRACK_DIRECTORY_LAST_WRITE_TIME"},
                                                    {0x55550F, "TRACK_FILE_ALL"},
                                                    {0xAAAAF0, "TRACK_DIRECTORY_ALL"},
                                                    {0xFFFFFF, "TRACK_ALL"},
                                                    {0x80000000, "PRESERVE_INSYNC_FOR_SYNC_ENGINE"}}},
                              "no name for CF_INSYNC_POLICY {}"};
constexpr Names kDeleteCompletionFlags{"CF_CALLBACK_DELETE_COMPLETION_FLAG_", std::array<Name, 1>{{{0, "NONE"}}},
                                       "no name for CF_CALLBACK_DELETE_COMPLETION_FLAGS {}"};
constexpr Names kDeleteFlags{"CF_CALLBACK_DELETE_FLAG_",
                             std::array<Name, 3>{{{0, "NONE"}, {1, "IS_DIRECTORY"}, {2, "IS_UNDELETE"}}},
                             "no name for CF_CALLBACK_DELETE_FLAGS {}"};
constexpr Names kCloseCompletionFlags{"CF_CALLBACK_CLOSE_COMPLETION_FLAG_",
                                      std::array<Name, 2>{{{0, "NONE"}, {1, "DELETED"}}},
                                      "unknown CF_CALLBACK_CLOSE_COMPLETION_FLAGS value: {}"};
constexpr Names kOpenCompletionFlags{
    "CF_CALLBACK_OPEN_COMPLETION_FLAG_",
    std::array<Name, 3>{{{0, "NONE"}, {1, "PLACEHOLDER_UNKNOWN"}, {2, "PLACEHOLDER_UNSUPPORTED"}}},
    "unknown CF_CALLBACK_OPEN_COMPLETION_FLAGS value: {}"};
constexpr Names kTransferPlaceholdersFlags{
    "CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_",
    std::array<Name, 3>{{{0, "NONE"}, {1, "STOP_ON_ERROR"}, {2, "DISABLE_ON_DEMAND_POPULATION"}}},
    "no name for CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAGS {}"};
constexpr Names kFetchDataFlags{"CF_CALLBACK_FETCH_DATA_FLAG_",
                                std::array<Name, 3>{{{0, "NONE"}, {1, "RECOVERY"}, {2, "EXPLICIT_HYDRATION"}}},
                                "no name for CF_CALLBACK_FETCH_DATA_FLAGS {}"};
constexpr Names kDehydrationReason{"CF_CALLBACK_DEHYDRATION_REASON_",
                                   std::array<Name, 5>{{{0, "NONE"},
                                                        {1, "USER_MANUAL"},
                                                        {2, "SYSTEM_LOW_SPACE"},
                                                        {3, "SYSTEM_INACTIVITY"},
                                                        {4, "SYSTEM_OS_UPGRADE"}}},
                                   "no name for CF_CALLBACK_DEHYDRATION_REASON {}"};
constexpr Names kInSyncState{"CF_IN_SYNC_STATE_", std::array<Name, 2>{{{0, "NOT_IN_SYNC"}, {1, "IN_SYNC"}}},
                             "unknown CF_IN_SYNC_STATE value: {}"};
constexpr Names kPinState{"CF_PIN_STATE_",
                          std::array<Name, 5>{
                              {{0, "UNSPECIFIED"}, {1, "PINNED"}, {2, "UNPINNED"}, {3, "EXCLUDED"}, {4, "INHERIT"}}},
                          "unknown CF_PIN_STATE value: {}"};
constexpr Names kRenameFlags{
    "CF_CALLBACK_RENAME_FLAG_",
    std::array<Name, 6>{{{0, "NONE"},
                         {1, "IS_DIRECTORY"},
                         {2, "SOURCE_IN_SCOPE"},
                         {4, "TARGET_IN_SCOPE"},
                         {6, "SOURCE_IN_SCOPE | CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE"},
                         {7, "SOURCE_IN_SCOPE | CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE | "
                             "CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY"}}},
    "unknown CF_CALLBACK_RENAME_FLAGS value: {}"};
constexpr Names kHydrationPolicyPrimary{
    "CF_HYDRATION_POLICY_", std::array<Name, 4>{{{0, "PARTIAL"}, {1, "PROGRESSIVE"}, {2, "FULL"}, {3, "ALWAYS_FULL"}}},
    "no name for CF_HYDRATION_POLICY_PRIMARY {}"};
constexpr Names kHydrationPolicyModifier{"CF_HYDRATION_POLICY_MODIFIER_",
                                         std::array<Name, 5>{{{0, "NONE"},
                                                              {0x1, "VALIDATION_REQUIRED"},
                                                              {0x2, "STREAMING_ALLOWED"},
                                                              {0x4, "AUTO_DEHYDRATION_ALLOWED"},
                                                              {0x8, "ALLOW_FULL_RESTART_HYDRATION"}}},
                                         "no name for CF_HYDRATION_POLICY_MODIFIER {}"};
constexpr Names kPopulationPolicyPrimary{"CF_POPULATION_POLICY_",
                                         std::array<Name, 3>{{{0, "PARTIAL"}, {2, "FULL"}, {3, "ALWAYS_FULL"}}},
                                         "no name for CF_POPULATION_POLICY_PRIMARY {}"};
constexpr Names kPopulationPolicyModifier{"CF_POPULATION_POLICY_MODIFIER_", std::array<Name, 1>{{{0, "NONE"}}},
                                          "no name for CF_POPULATION_POLICY_MODIFIER {}"};
constexpr Names kHardLinkPolicy{"CF_HARDLINK_POLICY_", std::array<Name, 2>{{{0, "NONE"}, {1, "ALLOWED"}}},
                                "no name for CF_HARDLINK_POLICY {}"};
constexpr Names kRegisterFlag{
    "CF_REGISTER_FLAG_",
    std::array<Name, 6>{{{0, "NONE"},
                         {1, "UPDATE"},
                         {2, "DISABLE_ON_DEMAND_POPULATION_ON_ROOT"},
                         {4, "MARK_IN_SYNC_ON_ROOT"},
                         {3, "UPDATE | CF_REGISTER_FLAG_DISABLE_ON_DEMAND_POPULATION_ON_ROOT"},
                         {6, "DISABLE_ON_DEMAND_POPULATION_ON_ROOT | CF_REGISTER_FLAG_MARK_IN_SYNC_ON_ROOT"}}},
    "no name for CF_SYNC_ROOT_FLAG {}"};
constexpr Names kPlaceholderManagementPolicy{
    "CF_PLACEHOLDER_MANAGEMENT_POLICY_",
    std::array<Name, 4>{
        {{0, "DEFAULT"}, {1, "CREATE_UNRESTRICTED"}, {2, "CONVERT_TO_UNRESTRICTED"}, {4, "UPDATE_UNRESTRICTED"}}},
    "unknown CF_PLACEHOLDER_MANAGEMENT_POLICY: {}"};
constexpr Names kCancelFlags{"CF_CALLBACK_CANCEL_FLAG_",
                             std::array<Name, 3>{{{0, "NONE"}, {1, "IO_TIMEOUT"}, {2, "IO_ABORTED"}}},
                             "no name for CF_CALLBACK_CANCEL_FLAGS {}"};

constexpr std::array<Name, 6> kStateBits{{{0x1, "PLACEHOLDER"},
                                          {0x2, "SYNC_ROOT"},
                                          {0x4, "ESSENTIAL_PROP_PRESENT"},
                                          {0x8, "IN_SYNC"},
                                          {0x10, "PARTIAL"},
                                          {0x20, "PARTIALLY_ON_DISK"}}};

std::string Wide(const WCHAR* text) { return text ? platform::win32::FromWide(text).value_or("") : ""; }

std::string Uuid(const zx::uuid::Bytes& id) { return zx::uuid::format(id); }

std::string VersionText(const std::vector<std::uint8_t>& version) {
  if (version.size() != drivetype::VersionLength) return fmt::format("<version of {} bytes>", version.size());
  return drivetype::ToVersion(version).String();
}

std::string Bytes(const void* data, std::uint32_t length) {
  return data ? std::string(static_cast<const char*>(data), length) : "";
}

}  // namespace

std::string OperationTypeString(CF_OPERATION_TYPE v) { return kOperationType(v); }
std::string InSyncPolicyString(CF_INSYNC_POLICY v) { return kInSyncPolicy(v); }
std::string DeleteCompletionFlagsString(CF_CALLBACK_DELETE_COMPLETION_FLAGS v) { return kDeleteCompletionFlags(v); }
std::string DeleteFlagsString(CF_CALLBACK_DELETE_FLAGS v) { return kDeleteFlags(v); }
std::string CloseCompletionFlagsString(CF_CALLBACK_CLOSE_COMPLETION_FLAGS v) { return kCloseCompletionFlags(v); }
std::string OpenCompletionFlagsString(CF_CALLBACK_OPEN_COMPLETION_FLAGS v) { return kOpenCompletionFlags(v); }
std::string TransferPlaceholdersFlagsString(CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAGS v) {
  return kTransferPlaceholdersFlags(v);
}
std::string FetchDataFlagsString(CF_CALLBACK_FETCH_DATA_FLAGS v) { return kFetchDataFlags(v); }
std::string DehydrationReasonString(CF_CALLBACK_DEHYDRATION_REASON v) { return kDehydrationReason(v); }
std::string InSyncStateString(CF_IN_SYNC_STATE v) { return kInSyncState(v); }
std::string PinStateString(CF_PIN_STATE v) { return kPinState(v); }
std::string RenameFlagsString(CF_CALLBACK_RENAME_FLAGS v) { return kRenameFlags(v); }
std::string HydrationPolicyPrimaryString(CF_HYDRATION_POLICY_PRIMARY v) { return kHydrationPolicyPrimary(v); }
std::string HydrationPolicyModifierString(CF_HYDRATION_POLICY_MODIFIER v) { return kHydrationPolicyModifier(v); }
std::string PopulationPolicyPrimaryString(CF_POPULATION_POLICY_PRIMARY v) { return kPopulationPolicyPrimary(v); }
std::string PopulationPolicyModifierString(CF_POPULATION_POLICY_MODIFIER v) { return kPopulationPolicyModifier(v); }
std::string HardLinkPolicyString(CF_HARDLINK_POLICY v) { return kHardLinkPolicy(v); }
std::string RegisterFlagString(CF_REGISTER_FLAG v) { return kRegisterFlag(v); }
std::string PlaceholderManagementPolicyString(CF_PLACEHOLDER_MANAGEMENT_POLICY v) {
  return kPlaceholderManagementPolicy(v);
}
std::string CancelFlagsString(CF_CALLBACK_CANCEL_FLAGS v) { return kCancelFlags(v); }

std::string PlaceholderStateString(CF_PLACEHOLDER_STATE v) {
  if (v == platform::cfapi::CF_PLACEHOLDER_STATE_NO_STATES) return "CF_PLACEHOLDER_STATE_NO_STATES";
  std::string out;
  for (const auto& [bit, suffix] : kStateBits) {
    if ((v & bit) == 0) continue;
    if (!out.empty()) out += " | ";
    out += fmt::format("CF_PLACEHOLDER_STATE_{}", suffix);
  }
  return out;
}

std::string String(const RequestContext& rc) {
  const std::string basics = fmt::format("  Trace: {}\n  UserID: {}\n  FullPath: {}\n", rc.Trace, rc.UserID, rc.FullPath);
  std::string channels = "  CbContext: nil\n";
  if (rc.CbContext) {
    channels = "  CbContext: {\n";
    for (const char* name : {"FetchPlaceholderRequestChan", "FetchDataRequestChan", "CancelFetchDataRequestChan",
                             "DeleteRequestChan", "RenameOrMoveRequestChan", "RenameOrMoveCompletionRequestChan",
                             "NotifyCloseCompletionRequestChan", "NotifyOpenCompletionRequestChan"}) {
      channels += fmt::format("    {}: initialized\n", name);
    }
    channels += "  }\n";
  }
  const std::string keys = fmt::format("  CbMetaData: {{\n    ConnectionKey: {}\n    TransferKey: {}\n    RequestKey: {}\n  }}\n",
                                       rc.CbKeys.ConnectionKey, rc.CbKeys.TransferKey, rc.CbKeys.RequestKey);
  const auto& p = rc.ProcessInfo;
  const std::string process = fmt::format(
      "  ProcessInfo: {{\n    StructSize: {}\n    ProcessID: {}\n    ImagePath: {}\n    PackageName: {}\n"
      "    ApplicationID: {}\n    CommandLine: {}\n    SessionID: {}\n  }}\n",
      p.StructSize, p.ProcessID, p.ImagePath, p.PackageName, p.ApplicationID, p.CommandLine, p.SessionID);
  return fmt::format("RequestContext {{\n{}{}  {}\n{}{}{}}}", basics, channels, String(rc.EntryInfo), keys, process, "");
}

std::string String(const EntryInfoRequest& entry) {
  const auto& i = entry.Info;
  return fmt::format(
      "EntryInfo: {{DriveFSType: {}, Info: {{CollUUID: {}, ParentUUID: {}, EntryUUID: {}, MaintainerUUID: {}, "
      "LinkedCollUUID: {}, RootDirUUID: {}, LastLocalFSUpdate: {}, Version: {}, HasBeenCreatedOnServer: {}}}}}",
      entry.DriveFSType, Uuid(i.CollUUID), Uuid(i.ParentUUID), Uuid(i.EntryUUID), Uuid(i.MaintainerUUID),
      Uuid(i.LinkedCollUUID), Uuid(i.RootDirUUID), TimeString(i.LastLocalFSUpdate), VersionText(i.Version),
      i.HasBeenCreatedOnServer);
}

std::string String(const CbKeys& keys) {
  return fmt::format("  {{\n  ConnectionKey: {}\n  TransferKey: {}\n  RequestKey: {}\n}}", keys.ConnectionKey,
                     keys.TransferKey, keys.RequestKey);
}

std::string String(const SyncRegistration& r) {
  return fmt::format("{{\n  ProviderName: {}\n  ProviderVersion: {}\n  SyncRootIdentity: {}\n  ProviderID: {}\n}}",
                     Wide(r.ProviderName), Wide(r.ProviderVersion), Bytes(r.SyncRootIdentity, r.SyncRootIdentityLength),
                     platform::win32::GUIDToString(r.ProviderId));
}

std::string String(const HydrationPolicy& policy) {
  return fmt::format("Primary: {}, Modifier: {}", HydrationPolicyPrimaryString(policy.Primary),
                     HydrationPolicyModifierString(policy.Modifier));
}

std::string String(const PopulationPolicy& policy) {
  return fmt::format("Primary: {}, Modifier: {}", PopulationPolicyPrimaryString(policy.Primary),
                     PopulationPolicyModifierString(policy.Modifier));
}

std::string String(const SyncPolicies& p) {
  return fmt::format(
      "{{\n  HydrationPolicy: {}\n  PopulationPolicy: {}\n  InSyncPolicy: {}\n  HardLinkPolicy: {}\n"
      "  PlaceholderManagementPolicy: {}\n}}",
      String(p.Hydration), String(p.Population), InSyncPolicyString(p.InSync), HardLinkPolicyString(p.HardLink),
      PlaceholderManagementPolicyString(p.PlaceholderManagement));
}

std::string String(const SyncRootStandardInfo& i) {
  return fmt::format(
      "CF_SYNC_ROOT_STANDARD_INFO{{SyncRootFileID: {}, HydrationPolicy: {}, PopulationPolicy: {}, InSyncPolicy: {}, "
      "HardLinkPolicy: {}, ProviderStatus: {}, ProviderName: {}, ProviderVersion: {}, SyncRootIdentityLength: {}, "
      "SyncRootIdentity: {}}}",
      i.SyncRootFileID, i.HydrationPolicy, i.PopulationPolicy, InSyncPolicyString(i.InSyncPolicy),
      HardLinkPolicyString(i.HardLinkPolicy), i.ProviderStatus, i.ProviderName, i.ProviderVersion,
      i.SyncRootIdentityLength, std::string(i.SyncRootIdentity.begin(), i.SyncRootIdentity.end()));
}

std::string String(const OpInfo& op) {
  return fmt::format("Type: {}, connectionKey: {}, transferKey: {}, SyncStatus: {}, requestKey: {}",
                     OperationTypeString(op.Type), op.ConnectionKey, op.TransferKey,
                     op.SyncStatus ? String(*op.SyncStatus) : "<nil>", op.RequestKey);
}

std::string String(const cfSyncStatus& s) {
  return fmt::format("code: {}, descriptionOffset: {}, descriptionLength: {},\n\t\tdeviceIdOffset: {}, deviceIdLength: {}",
                     s.Code, s.DescriptionOffset, s.DescriptionLength, s.DeviceIDOffset, s.DeviceIDLength);
}

std::string String(const OpParamTransferPlaceholders& p) {
  std::string first = "<nil>";
  if (p.PlaceholderArray != nullptr) {
    const auto& r = *p.PlaceholderArray;
    first = fmt::format("{{RelativeFileName: {}, FileSize: {}, FileAttributes: {}, FileIdentityLength: {}, Flags: {}, "
                        "Result: {}, CreateUsn: {}}}",
                        Wide(r.RelativeFileName), r.FsMetadata.FileSize, r.FsMetadata.BasicInfo.FileAttributes,
                        r.FileIdentityLength, r.Flags, r.Result, r.CreateUsn);
  }
  return fmt::format(
      "paramSize: {}, flags: {}, completionStatus: {},\n\t\tplaceholderTotalCount: {}, placeholderCount: {}, "
      "entriesProcessed: {},\n\t\tplaceholderArray: {}",
      p.ParamSize, TransferPlaceholdersFlagsString(p.Flags), PlatformMessage(static_cast<std::uint32_t>(p.CompletionStatus)),
      p.PlaceholderTotalCount, p.PlaceholderCount, p.EntriesProcessed, first);
}

std::string TimeString(std::chrono::system_clock::time_point t, std::optional<std::chrono::seconds> offset) {
  const auto local = zx::rfc3339::local_zone_at(t);
  const auto shown = offset.value_or(local.offset);
  std::string text = zx::rfc3339::format_with_offset(t, shown, zx::rfc3339::Fraction::trimmed,
                                                     zx::rfc3339::ZeroOffset::numeric);
  const std::string digits = text.substr(text.size() - 6, 3) + text.substr(text.size() - 2);
  text.resize(text.size() - 6);
  text[text.find('T')] = ' ';
  // A zone that is not the local one has no name of its own: UTC, or its offset.
  const std::string name = shown == local.offset ? local.abbrev : shown.count() == 0 ? "UTC" : digits;
  return fmt::format("{} {} {}", text, digits, name);
}

}  // namespace zx::skyfold::cldapi
