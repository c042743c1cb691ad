#include "provider/shell_extension_interface/httpserver/httptype/httptype.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/uuid.hpp"

namespace zx::skyfold::httptype {
namespace {

TEST(HttpType, AnIdentityReadsAsTextWithItsKeysInOrder) {
  cldapi::EntryInfoRequest e;
  e.DriveFSType = "FILE";
  e.Info.EntryUUID = *uuid::parse("0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9");
  e.Info.Version.assign(32, 0xfb);
  e.Info.HasBeenCreatedOnServer = "1";
  e.Info.LastLocalFSUpdate = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours(5) +
                             std::chrono::milliseconds(6789);
  e.Info.LastLocalFSUpdateOffset = std::chrono::hours(2);
  const nlohmann::ordered_json j = ConvertToHTTPEntryInfo(e);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"entry_uuid", "parent_uuid", "maintainer_uuid", "coll_uuid",
                                            "drive_fstype", "root_dir_uuid", "linked_coll_uuid",
                                            "last_local_fs_update", "version", "has_been_created_on_server"}));
  EXPECT_EQ(j["entry_uuid"], "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9");
  EXPECT_EQ(j["linked_coll_uuid"], "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(j["last_local_fs_update"], "2026-03-04T07:00:06+02:00");
  const std::string version = j["version"];
  EXPECT_EQ(version.size(), 44u);
  EXPECT_TRUE(version.ends_with("=")) << version;
  EXPECT_EQ(version.find_first_of("+/"), std::string::npos) << version;
  e.Info.LastLocalFSUpdateOffset = std::chrono::seconds(0);
  e.Info.Version.clear();
  EXPECT_EQ(ConvertToHTTPEntryInfo(e).LastLocalFSUpdate, "2026-03-04T05:00:06Z");
  EXPECT_EQ(ConvertToHTTPEntryInfo(e).Version, "");
}

TEST(HttpType, StatesAreNamedAndUnknownNumbersSaidSo) {
  cldapi::PlaceholderStandardInfo info;
  info.OnDiskDataSize = 7;
  info.PinState = 1;
  info.InSyncState = 1;
  info.FileIdentity = {1, 2, 3};
  const nlohmann::ordered_json j = ConvertToHTTPStandardInfo(info);
  EXPECT_EQ(j.dump(),
            R"({"on_disk_data_size":7,"validated_data_size":0,"modified_data_size":0,"properties_size":0,)"
            R"("pin_state":"CF_PIN_STATE_PINNED","in_sync_state":"CF_IN_SYNC_STATE_IN_SYNC","file_id":0,)"
            R"("sync_root_file_id":0,"file_identity_length":0})");
  EXPECT_EQ(PinStateName(4), "CF_PIN_STATE_INHERIT");
  EXPECT_EQ(PinStateName(9), "unknown CF_PIN_STATE value: 9");
  EXPECT_EQ(InSyncStateName(2), "unknown CF_IN_SYNC_STATE value: 2");
}

TEST(HttpType, CorruptModesParseWithBlanksAndFailOnTheFirstStrangerAsItStood) {
  auto both = ParseCorruptPlaceholderModes("entry_uuid, has_been_created_on_server,entry_uuid");
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(*both, (std::set<CorruptMode>{CorruptModeEntryUUID, CorruptModeHasBeenCreatedOnServer}));
  struct Case {
    std::string text, error;
  };
  for (const Case& c : {Case{"entry_uuid,,has_been_created_on_server", R"(unsupported corrupt placeholder mode "")"},
                        Case{"", R"(unsupported corrupt placeholder mode "")"},
                        Case{"entry_uuid, size ", R"(unsupported corrupt placeholder mode " size ")"}}) {
    auto parsed = ParseCorruptPlaceholderModes(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().message(), c.error);
  }
  EXPECT_EQ(FormatCorruptPlaceholderModes({CorruptModeHasBeenCreatedOnServer, CorruptModeEntryUUID}),
            "has_been_created_on_server,entry_uuid");
}

// The command line reads what the server wrote; keys it does not know are passed over, missing
// ones stay at their zero value, a value of another kind is refused.
TEST(HttpType, RepliesDecodeLeniently) {
  const PlaceholderURL links{.ViewURL = "v?share=e&user_id=u", .IsLocked = true, .LockedBy = "bob", .FSType = "FILE"};
  const nlohmann::ordered_json written = links;
  EXPECT_EQ(written.dump(),
            R"({"ViewURL":"v?share=e&user_id=u","ShareURL":"","CopyLinkURL":"","IsLocked":true,"LockedBy":"bob","FSType":"FILE"})");
  EXPECT_EQ(written.get<PlaceholderURL>(), links);

  auto standard = nlohmann::ordered_json::parse(R"({"pin_state":"CF_PIN_STATE_PINNED","extra":[1],"file_id":7})")
                      .get<StandardInfo>();
  EXPECT_EQ(standard.PinState, "CF_PIN_STATE_PINNED");
  EXPECT_EQ(standard.FileID, 7);
  EXPECT_EQ(standard.OnDiskDataSize, 0);
  auto restore = nlohmann::ordered_json::parse(R"({"back_up_path":"C:\\b","http_status":400})").get<RestoreResponse>();
  EXPECT_EQ(restore.BackUpPath, "C:\\b");
  EXPECT_EQ(restore.HTTPStatus, 400);
  EXPECT_EQ(nlohmann::ordered_json::parse(R"({"entry_uuid":"x"})").get<EntryInfo>().EntryUUID, "x");

  EXPECT_THROW(nlohmann::ordered_json::parse(R"({"is_placeholder":"yes"})").get<IsPlaceholderResponse>(),
               nlohmann::json::exception);
  EXPECT_THROW(nlohmann::ordered_json::parse(R"([true])").get<IsPlaceholderResponse>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace zx::skyfold::httptype
