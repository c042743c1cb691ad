// The platform's values by name, their fallbacks and combined texts, and the record printers.

#include "provider/cldapi/printers.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "common/rfc3339.hpp"
#include "provider/cldapi/callback_context.hpp"

#include "provider/cldapi/execute.hpp"

namespace zx::skyfold::cldapi {
namespace {

namespace cf = platform::cfapi;

TEST(EnumPrinters, NamesFallbacksAndCombinedTexts) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {OperationTypeString(cf::CF_OPERATION_TYPE_ACK_RENAME), "CF_OPERATION_TYPE_ACK_RENAME"},
      {OperationTypeString(static_cast<CF_OPERATION_TYPE>(9)), "no name for CF_OPERATION_TYPE 9"},
      {InSyncPolicyString(0x80000000), "CF_INSYNC_POLICY_PRESERVE_INSYNC_FOR_SYNC_ENGINE"},
      {InSyncPolicyString(0x55550F), "CF_INSYNC_POLICY_TRACK_FILE_ALL"},
      {InSyncPolicyString(3), "no name for CF_INSYNC_POLICY 3"},
      {DeleteCompletionFlagsString(0), "CF_CALLBACK_DELETE_COMPLETION_FLAG_NONE"},
      {DeleteCompletionFlagsString(1), "no name for CF_CALLBACK_DELETE_COMPLETION_FLAGS 1"},
      {DeleteFlagsString(2), "CF_CALLBACK_DELETE_FLAG_IS_UNDELETE"},
      {CloseCompletionFlagsString(1), "CF_CALLBACK_CLOSE_COMPLETION_FLAG_DELETED"},
      {CloseCompletionFlagsString(2), "unknown CF_CALLBACK_CLOSE_COMPLETION_FLAGS value: 2"},
      {OpenCompletionFlagsString(2), "CF_CALLBACK_OPEN_COMPLETION_FLAG_PLACEHOLDER_UNSUPPORTED"},
      {OpenCompletionFlagsString(4), "unknown CF_CALLBACK_OPEN_COMPLETION_FLAGS value: 4"},
      {TransferPlaceholdersFlagsString(2), "CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION"},
      {FetchDataFlagsString(1), "CF_CALLBACK_FETCH_DATA_FLAG_RECOVERY"},
      {DehydrationReasonString(4), "CF_CALLBACK_DEHYDRATION_REASON_SYSTEM_OS_UPGRADE"},
      {DehydrationReasonString(5), "no name for CF_CALLBACK_DEHYDRATION_REASON 5"},
      {InSyncStateString(1), "CF_IN_SYNC_STATE_IN_SYNC"},
      {InSyncStateString(2), "unknown CF_IN_SYNC_STATE value: 2"},
      {PinStateString(4), "CF_PIN_STATE_INHERIT"},
      {PinStateString(5), "unknown CF_PIN_STATE value: 5"},
      {RenameFlagsString(4), "CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE"},
      {RenameFlagsString(6), "CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE | CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE"},
      {RenameFlagsString(7),
       "CF_CALLBACK_RENAME_FLAG_SOURCE_IN_SCOPE | CF_CALLBACK_RENAME_FLAG_TARGET_IN_SCOPE | "
       "CF_CALLBACK_RENAME_FLAG_IS_DIRECTORY"},
      {RenameFlagsString(3), "unknown CF_CALLBACK_RENAME_FLAGS value: 3"},
      {RenameFlagsString(5), "unknown CF_CALLBACK_RENAME_FLAGS value: 5"},
      {HydrationPolicyPrimaryString(1), "CF_HYDRATION_POLICY_PROGRESSIVE"},
      {HydrationPolicyModifierString(8), "CF_HYDRATION_POLICY_MODIFIER_ALLOW_FULL_RESTART_HYDRATION"},
      {PopulationPolicyPrimaryString(1), "no name for CF_POPULATION_POLICY_PRIMARY 1"},
      {PopulationPolicyModifierString(0), "CF_POPULATION_POLICY_MODIFIER_NONE"},
      {HardLinkPolicyString(1), "CF_HARDLINK_POLICY_ALLOWED"},
      {RegisterFlagString(4), "CF_REGISTER_FLAG_MARK_IN_SYNC_ON_ROOT"},
      {RegisterFlagString(3), "CF_REGISTER_FLAG_UPDATE | CF_REGISTER_FLAG_DISABLE_ON_DEMAND_POPULATION_ON_ROOT"},
      {RegisterFlagString(6),
       "CF_REGISTER_FLAG_DISABLE_ON_DEMAND_POPULATION_ON_ROOT | CF_REGISTER_FLAG_MARK_IN_SYNC_ON_ROOT"},
      {RegisterFlagString(5), "no name for CF_SYNC_ROOT_FLAG 5"},
      {RegisterFlagString(7), "no name for CF_SYNC_ROOT_FLAG 7"},
      {PlaceholderManagementPolicyString(4), "CF_PLACEHOLDER_MANAGEMENT_POLICY_UPDATE_UNRESTRICTED"},
      {PlaceholderManagementPolicyString(3), "unknown CF_PLACEHOLDER_MANAGEMENT_POLICY: 3"},
      {CancelFlagsString(2), "CF_CALLBACK_CANCEL_FLAG_IO_ABORTED"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(StatePrinter, ListsTheSetBitsAndIgnoresOthers) {
  EXPECT_EQ(PlaceholderStateString(0), "CF_PLACEHOLDER_STATE_NO_STATES");
  const std::string both = PlaceholderStateString(0x9);
  EXPECT_TRUE(both == "CF_PLACEHOLDER_STATE_PLACEHOLDER | CF_PLACEHOLDER_STATE_IN_SYNC" ||
              both == "CF_PLACEHOLDER_STATE_IN_SYNC | CF_PLACEHOLDER_STATE_PLACEHOLDER")
      << both;
  EXPECT_EQ(PlaceholderStateString(0x40), "");
  const std::string all = PlaceholderStateString(cf::CF_PLACEHOLDER_STATE_INVALID);
  for (const char* name : {"PLACEHOLDER", "SYNC_ROOT", "ESSENTIAL_PROP_PRESENT", "IN_SYNC", "PARTIAL",
                           "PARTIALLY_ON_DISK"}) {
    EXPECT_NE(all.find(std::string("CF_PLACEHOLDER_STATE_") + name), std::string::npos) << name;
  }
  EXPECT_EQ(std::count(all.begin(), all.end(), '|'), 5);
}

TEST(RecordPrinters, PolicyKeysAndOperationRecords) {
  EXPECT_EQ(String(ProviderSyncPolicies()),
            "{\n  HydrationPolicy: Primary: CF_HYDRATION_POLICY_FULL, Modifier: CF_HYDRATION_POLICY_MODIFIER_NONE\n"
            "  PopulationPolicy: Primary: CF_POPULATION_POLICY_FULL, Modifier: CF_POPULATION_POLICY_MODIFIER_NONE\n"
            "  InSyncPolicy: CF_INSYNC_POLICY_PRESERVE_INSYNC_FOR_SYNC_ENGINE\n"
            "  HardLinkPolicy: CF_HARDLINK_POLICY_NONE\n"
            "  PlaceholderManagementPolicy: CF_PLACEHOLDER_MANAGEMENT_POLICY_DEFAULT\n}");
  const CbKeys keys{1, 2, 3};
  EXPECT_EQ(String(keys), "  {\n  ConnectionKey: 1\n  TransferKey: 2\n  RequestKey: 3\n}");
  auto op = NewOpInfo(cf::CF_OPERATION_TYPE_ACK_DELETE, keys);
  EXPECT_EQ(String(op), "Type: CF_OPERATION_TYPE_ACK_DELETE, connectionKey: 1, transferKey: 2, SyncStatus: <nil>, requestKey: 3");
  const cfSyncStatus status{24, 5, 6, 7, 8, 9};
  op.SyncStatus = &status;
  EXPECT_NE(String(op).find("SyncStatus: code: 5, descriptionOffset: 6, descriptionLength: 7,\n\t\tdeviceIdOffset: 8, "
                            "deviceIdLength: 9, requestKey: 3"),
            std::string::npos);
  OpParamTransferPlaceholders params;
  params.Flags = 2;
  params.PlaceholderTotalCount = 4;
  const std::string text = String(params);
  EXPECT_EQ(text.rfind("paramSize: 40, flags: CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAG_DISABLE_ON_DEMAND_POPULATION, "
                       "completionStatus: ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(",\n\t\tplaceholderTotalCount: 4, placeholderCount: 0, entriesProcessed: 0,\n\t\tplaceholderArray: <nil>"),
            std::string::npos)
      << text;
}

TEST(RecordPrinters, ARegistrationByItsNamesAndGuid) {
  SyncRegistration r{};
  r.ProviderName = u"Zembrix";
  r.ProviderVersion = u"2.0.0.0";
  r.SyncRootIdentity = "u1";
  r.SyncRootIdentityLength = 2;
  r.ProviderId = {0x12ab34cd, 0x0a0b, 0xc0d0, {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11, 0x22, 0x33}};
  EXPECT_EQ(String(r), "{\n  ProviderName: Zembrix\n  ProviderVersion: 2.0.0.0\n  SyncRootIdentity: u1\n"
                       "  ProviderID: {12AB34CD-0A0B-C0D0-DEAD-BEEF00112233}\n}");
}

TEST(RecordPrinters, ARequestWithItsEntryKeysAndProcess) {
  ::setenv("TZ", "Etc/GMT-2", 1);
  RequestContext rc;
  rc.Trace = "callback-1a2b3c";
  rc.UserID = "u1";
  rc.FullPath = "C:\\Users\\u1\\Zembrix-u1\\a.txt";
  rc.EntryInfo.DriveFSType = "FILE";
  rc.EntryInfo.Info.CollUUID.fill(0xab);
  rc.EntryInfo.Info.LastLocalFSUpdate = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      *zx::rfc3339::parse("2024-03-05T14:07:09.25Z"));
  rc.EntryInfo.Info.Version.assign(32, 0);
  rc.EntryInfo.Info.HasBeenCreatedOnServer = "1";
  rc.CbKeys = {7, 8, 9};
  rc.ProcessInfo.ProcessID = 4242;
  rc.ProcessInfo.ImagePath = "C:\\editor.exe";
  const std::string zero = "00000000-0000-0000-0000-000000000000";
  const std::string entry = "EntryInfo: {DriveFSType: FILE, Info: {CollUUID: abababab-abab-abab-abab-abababababab, ParentUUID: " +
                            zero + ", EntryUUID: " + zero + ", MaintainerUUID: " + zero + ", LinkedCollUUID: " + zero +
                            ", RootDirUUID: " + zero +
                            ", LastLocalFSUpdate: 2024-03-05 16:07:09.25 +0200 +02, Version: "
                            "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=, HasBeenCreatedOnServer: 1}}";
  EXPECT_EQ(String(rc.EntryInfo), entry);
  const std::string head =
      "RequestContext {\n  Trace: callback-1a2b3c\n  UserID: u1\n  FullPath: C:\\Users\\u1\\Zembrix-u1\\a.txt\n"
      "  CbContext: nil\n  " + entry + "\n  CbMetaData: {\n    ConnectionKey: 7\n    TransferKey: 8\n    RequestKey: 9\n  }\n"
      "  ProcessInfo: {\n    StructSize: 0\n    ProcessID: 4242\n    ImagePath: C:\\editor.exe\n";
  EXPECT_EQ(String(rc).rfind(head, 0), 0u) << String(rc);
  rc.CbContext = NewCallBackContext(zx::Context());
  const std::string withChannels = String(rc);
  EXPECT_NE(withChannels.find("  CbContext: {\n    FetchPlaceholderRequestChan: initialized\n"), std::string::npos);
  EXPECT_NE(withChannels.find("    NotifyOpenCompletionRequestChan: initialized\n  }\n"), std::string::npos);
  EXPECT_EQ(withChannels.find("DeleteCompletion"), std::string::npos);
  ::unsetenv("TZ");
}

TEST(RecordPrinters, SyncRootStandardInformation) {
  SyncRootStandardInfo info;
  info.SyncRootFileID = 12;
  info.HydrationPolicy = 2;
  info.PopulationPolicy = 2;
  info.InSyncPolicy = 0x80000000;
  info.ProviderName = "Zembrix";
  info.ProviderVersion = "2.0.0.0";
  info.SyncRootIdentityLength = 2;
  info.SyncRootIdentity = {'u', '1'};
  EXPECT_EQ(String(info),
            "CF_SYNC_ROOT_STANDARD_INFO{SyncRootFileID: 12, HydrationPolicy: 2, PopulationPolicy: 2, InSyncPolicy: "
            "CF_INSYNC_POLICY_PRESERVE_INSYNC_FOR_SYNC_ENGINE, HardLinkPolicy: CF_HARDLINK_POLICY_NONE, ProviderStatus: "
            "0, ProviderName: Zembrix, ProviderVersion: 2.0.0.0, SyncRootIdentityLength: 2, SyncRootIdentity: u1}");
}

}  // namespace
}  // namespace zx::skyfold::cldapi
