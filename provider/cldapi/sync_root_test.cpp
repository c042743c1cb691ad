// Registration, unregistration, connection and the binding, against the cloud-files stand-in
// in a temporary volume, reached through the system folder as the provider reaches it.

#include "provider/cldapi/sync_root.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "platform/cfapi/registration.hpp"
#include "platform/fs/errors.hpp"
#include "platform/fs/fs.hpp"
#include "platform/win32/heap.hpp"
#include "platform/win32/testing.hpp"
#include "provider/cldapi/binding.hpp"
#include "provider/cldapi/connection.hpp"
#include "provider/cldapi/heap_copy.hpp"
#include "provider/cldapi/test_support.hpp"
#include "provider/kernel32/heap.hpp"

namespace zx::skyfold::cldapi {
namespace {

namespace cf = platform::cfapi;
namespace win32 = platform::win32;

using testing::kRoot;

class SyncRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("USERPROFILE", "C:\\Users\\u1", 1);
    ASSERT_TRUE(platform::fs::MkdirAll(kRoot).has_value());
    identity.assign(175, 0);
    for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<std::uint8_t>(i * 7);
  }
  void TearDown() override {
    win32::testing::ShowAllExports();
    ::unsetenv("USERPROFILE");
  }

  zx::Status Register(const std::string& path, std::string_view user = "u1") {
    return RegisterSyncRoot(path, user, identity, cf::CF_REGISTER_FLAG_NONE, log.Entry());
  }
  static bool Registered(const std::string& path) { return CfGetSyncRootInfoByPath(path, 2, {}).has_value(); }

  win32::testing::TempWindows win;
  testing::RecordedLog log;
  std::vector<std::uint8_t> identity;
};

TEST_F(SyncRootTest, ARegisteredRootReportsTheProviderItsPoliciesAndTheUser) {
  ASSERT_TRUE(Register(kRoot + "\\").has_value());
  auto info = CfGetSyncRootInfoByPath(kRoot, 2, log.Entry());
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->ProviderName, "Zembrix");
  EXPECT_EQ(info->ProviderVersion, "2.0.0.0");
  EXPECT_EQ(info->HydrationPolicy, cf::CF_HYDRATION_POLICY_FULL);
  EXPECT_EQ(info->PopulationPolicy, cf::CF_POPULATION_POLICY_FULL);
  EXPECT_EQ(info->InSyncPolicy, cf::CF_INSYNC_POLICY_PRESERVE_INSYNC_FOR_SYNC_ENGINE);
  EXPECT_EQ(info->HardLinkPolicy, cf::CF_HARDLINK_POLICY_NONE);
  EXPECT_EQ(info->SyncRootIdentityLength, 2u);
  EXPECT_EQ(std::string(info->SyncRootIdentity.begin(), info->SyncRootIdentity.end()), "u1");
  EXPECT_NE(info->SyncRootFileID, 0);

  auto records = log.hook->Records("[CfApi] Registered sync root");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(*records[0].TextField("syncRootPath"), kRoot);
  // The record's fields read as the binding's printers write them.
  const std::pair<const char*, std::string> fields[] = {
      {"registerFlag", "CF_REGISTER_FLAG_NONE"},
      {"syncRegistration",
       "{\n  ProviderName: Zembrix\n  ProviderVersion: 2.0.0.0\n  SyncRootIdentity: u1\n"
       "  ProviderID: {00000000-0000-0000-0000-000000000000}\n}"},
      {"syncPolicies",
       "{\n  HydrationPolicy: Primary: CF_HYDRATION_POLICY_FULL, Modifier: CF_HYDRATION_POLICY_MODIFIER_NONE\n"
       "  PopulationPolicy: Primary: CF_POPULATION_POLICY_FULL, Modifier: CF_POPULATION_POLICY_MODIFIER_NONE\n"
       "  InSyncPolicy: CF_INSYNC_POLICY_PRESERVE_INSYNC_FOR_SYNC_ENGINE\n  HardLinkPolicy: CF_HARDLINK_POLICY_NONE\n"
       "  PlaceholderManagementPolicy: CF_PLACEHOLDER_MANAGEMENT_POLICY_DEFAULT\n}"},
  };
  for (const auto& [field, text] : fields) {
    const std::string* value = records[0].TextField(field);
    ASSERT_NE(value, nullptr) << field;
    EXPECT_EQ(*value, text) << field;
  }
}

TEST_F(SyncRootTest, AnInfoQueryForAnotherIdentityLengthGivesNoRecord) {
  ASSERT_TRUE(Register(kRoot).has_value());
  auto longer = CfGetSyncRootInfoByPath(kRoot, 3, {});
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().message(), "returnedLength 1058 does not match infoBufferLength 1059");
  auto shorter = CfGetSyncRootInfoByPath(kRoot, 1, {});
  ASSERT_FALSE(shorter.has_value());
  EXPECT_TRUE(shorter.error().message().starts_with("ret: 0x800700ea")) << shorter.error().message();
  auto none = CfGetSyncRootInfoByPath(kRoot, 0, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "expected sync root identity length must be at least 1");
}

TEST_F(SyncRootTest, TheHomeFolderItsAncestorsAndVolumeRootsAreNeverRoots) {
  ASSERT_TRUE(platform::fs::MkdirAll("C:\\Other").has_value());
  struct Case {
    std::string path, text;
  };
  const Case cases[] = {
      {"C:\\Users\\u1", "Cannot register sync root at home directory: C:\\Users\\u1"},
      {"C:\\Users\\u1\\", "Cannot register sync root at home directory: C:\\Users\\u1"},
      {"c:\\users\\U1", "Cannot register sync root at home directory: c:\\users\\U1"},
      {"C:/Users/u1/Zembrix-u1/..", "Cannot register sync root at home directory: C:\\Users\\u1"},
      {"C:\\Users", "Cannot register sync root at an ancestor of the home directory: C:\\Users"},
      {"C:\\", "Cannot register sync root at an ancestor of the home directory: C:\\"},
      {"c:", "Cannot register sync root at a volume root: c:."},
      {"D:\\", "Cannot register sync root at a volume root: D:\\"},
      {"\\\\server\\share", "Cannot register sync root at a volume root: \\\\server\\share"},
      {"C:\\Users\\u1\\missing", "directory not exist: C:\\Users\\u1\\missing"},
  };
  for (const auto& c : cases) {
    auto st = Register(c.path);
    ASSERT_FALSE(st.has_value()) << c.path;
    EXPECT_EQ(st.error().message(), c.text);
  }
  EXPECT_FALSE(Registered("C:\\Users\\u1"));
  EXPECT_TRUE(log.hook->Records("[CfApi] Registered sync root").empty());
}

TEST_F(SyncRootTest, RegistrationNeedsAUserIdAndAFileIdentity) {
  auto noUser = Register(kRoot, "");
  ASSERT_FALSE(noUser.has_value());
  EXPECT_EQ(noUser.error().message(), "cannot register sync root without a user id");
  auto noIdentity = RegisterSyncRoot(kRoot, "u1", {}, cf::CF_REGISTER_FLAG_NONE, {});
  ASSERT_FALSE(noIdentity.has_value());
  EXPECT_EQ(noIdentity.error().message(), "cannot register sync root without a file identity");
  EXPECT_FALSE(Registered(kRoot));
}

TEST_F(SyncRootTest, AFailedRegistrationIsLoggedWithTheResultAndLastError) {
  ASSERT_TRUE(Register(kRoot).has_value());
  // Registering again without the update flag is refused by the platform.
  auto again = Register(kRoot);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().starts_with("ret: 0x")) << again.error().message();
  auto records = log.hook->Records("[CfApi] Failed to register sync root");
  ASSERT_EQ(records.size(), 1u);
  for (const char* field : {"error", "ret", "lastErr", "syncRootPath", "registerFlag"}) {
    EXPECT_TRUE(records[0].fields.contains(field)) << field;
  }
}

TEST_F(SyncRootTest, UnregisteringRefusesOneDriveMissingFoldersAndOtherProvidersRoots) {
  auto oneDrive = UnregisterSyncRoot("C:\\Users\\u1\\OneDrive\\missing");
  ASSERT_FALSE(oneDrive.has_value());
  EXPECT_EQ(oneDrive.error().message(), "cannot unregister OneDrive sync root: C:\\Users\\u1\\OneDrive\\missing");
  auto lower = UnregisterSyncRoot("C:\\Users\\u1\\onedrive");
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().message(), "directory does not exist: C:\\Users\\u1\\onedrive");

  ASSERT_TRUE(platform::fs::MkdirAll("C:\\Users\\u1\\Other").has_value());
  ASSERT_EQ(cf::RegisterFullSyncRoot(u"C:\\Users\\u1\\Other", u"OtherCloud", u"1.0", "u1", "x", 0), win32::S_OK);
  auto other = UnregisterSyncRoot("C:\\Users\\u1\\Other");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "cannot unregister sync root of provider OtherCloud: C:\\Users\\u1\\Other");
  EXPECT_TRUE(Registered("C:\\Users\\u1\\Other"));

  ASSERT_TRUE(Register(kRoot).has_value());
  ASSERT_TRUE(UnregisterSyncRoot(kRoot).has_value());
  EXPECT_FALSE(Registered(kRoot));
}

void NoCallback(const cf::CF_CALLBACK_INFO*, const cf::CF_CALLBACK_PARAMETERS*) {}

TEST_F(SyncRootTest, ARootConnectsOnceAndNeedsTheEndRow) {
  ASSERT_TRUE(Register(kRoot).has_value());
  auto cb = NewCallBackContext(zx::Context());
  const CbRegistration table[] = {{cf::CF_CALLBACK_TYPE_FETCH_DATA, &NoCallback}, {cf::CF_CALLBACK_TYPE_NONE, nullptr}};
  auto noEnd = ConnectSyncRoot(kRoot, *cb, std::span(table, 1), log.Entry());
  ASSERT_FALSE(noEnd.has_value());
  EXPECT_EQ(noEnd.error().message(), "callback table must end with the CF_CALLBACK_TYPE_NONE entry");

  auto key = ConnectSyncRoot(kRoot + "\\", *cb, table, log.Entry());
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_NE(*key, 0);
  auto second = ConnectSyncRoot(kRoot, *cb, table, log.Entry());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().message().starts_with("ret: 0x8007017a")) << second.error().message();
  EXPECT_TRUE(HasPlatformCode(second.error(), 0x8007017a));
  ASSERT_EQ(log.hook->Records("[CfApi] Failed to connect sync root").size(), 1u);
  auto connected = log.hook->Records("[CfApi] Connected sync root");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(connected[0].fields.at("connectFlag")), 6u);

  ASSERT_TRUE(DisconnectSyncRoot(*key, log.Entry()).has_value());
  EXPECT_EQ(log.hook->Records("[CfApi] Disconnecting sync root").size(), 1u);
  auto again = ConnectSyncRoot(kRoot, *cb, table, log.Entry());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(DisconnectSyncRoot(*again, {}).has_value());
}

TEST_F(SyncRootTest, AHiddenProcedureIsAnErrorNamingItAndNothingIsCalled) {
  // A slot of its own, so that no earlier binding in this process hides the lookup.
  Procedure<decltype(cf::CfUnregisterSyncRoot)> unregister{{"CfUnregisterSyncRoot"}};
  ASSERT_TRUE(Register(kRoot).has_value());
  win32::testing::HideExport(u"cldapi.dll", "CfUnregisterSyncRoot");
  auto hidden = CallChecked(unregister, u"C:\\Users\\u1\\Zembrix-u1");
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().message(),
            "failed to find CfUnregisterSyncRoot in cldapi.dll: The specified procedure could not be found.");
  EXPECT_EQ(platform::fs::SystemCode(hidden.error()), 127u);
  EXPECT_TRUE(Registered(kRoot));
  win32::testing::ShowAllExports();
  EXPECT_TRUE(CallChecked(unregister, u"C:\\Users\\u1\\Zembrix-u1").has_value());
  EXPECT_FALSE(Registered(kRoot));
}

TEST_F(SyncRootTest, ProgressAndTransferKeysReachThePlatform) {
  // Outside a connection the platform refuses them, after the call was made with the keys.
  auto progress = CfReportProviderProgress(CbKeys{1, 2, 3}, 10, 100);
  ASSERT_FALSE(progress.has_value());
  EXPECT_TRUE(progress.error().message().starts_with("ret: 0x")) << progress.error().message();
  EXPECT_TRUE(ReleaseTransferKey(win32::INVALID_HANDLE_VALUE, 5).has_value());
  auto key = GetTransferKey(win32::INVALID_HANDLE_VALUE);
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(key.error().message().starts_with("ret: 0x")) << key.error().message();
}

TEST(HeapCopies, ASourceThatDoesNotFitNamesItselfAndAFailedFreeIsOnlyLogged) {
  std::u16string dst(3, u'\0');
  auto name = CopyNameToHeap(std::span(dst.data(), dst.size()), u"abcd");
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error().message(), "failed to copy src1 to memory block. bytesCopied: 3, len(src): 4");
  EXPECT_EQ(dst, u"abc");

  std::u16string a(4, u'\0'), b(4, u'\0'), c(2, u'\0');
  std::vector<std::uint8_t> d(2), e(8);
  const std::uint8_t user[] = {'u', '1'}, ident[] = {1, 2, 3};
  EXPECT_TRUE(CopyToHeapForSyncRootRegistration(std::span(a.data(), 4), u"p\\q", std::span(b.data(), 4), u"Zx",
                                                std::span(c.data(), 2), u"2", d, user, e, ident)
                  .has_value());
  auto third = CopyToHeapForSyncRootRegistration(std::span(a.data(), 4), u"p\\q", std::span(b.data(), 4), u"Zx",
                                                 std::span(c.data(), 2), u"2.0", d, user, e, ident);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message(), "failed to copy src3 to memory block. bytesCopied: 2, len(src3): 3");
  const std::uint8_t big[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto fifth = CopyToHeapForSyncRootRegistration(std::span(a.data(), 4), u"p", std::span(b.data(), 4), u"Zx",
                                                 std::span(c.data(), 2), u"2", d, user, e, big);
  ASSERT_FALSE(fifth.has_value());
  EXPECT_EQ(fifth.error().message(), "failed to copy src5 to memory block. bytesCopied: 8, len(src5): 9");

  testing::RecordedLog log;
  void* kept = nullptr;
  {
    auto path = PathToHeap("C:\\r\\a.txt", log.Entry());
    ASSERT_TRUE(path.has_value());
    kept = path->data();
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(path->data())), u"C:\\r\\a.txt");
    EXPECT_EQ(path->size(), 11 * sizeof(char16_t));
    win32::testing::FailNextHeapCall(win32::ERROR_INVALID_HANDLE);
  }
  auto records = log.hook->Records("[CfApi] Failed to free path slice memory");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].fields.contains("error"));
  // A failed free keeps the block.
  EXPECT_TRUE(kernel32::Free(kept).has_value());

  win32::testing::FailNextHeapCall(win32::ERROR_NOT_ENOUGH_MEMORY);
  auto failed = PathToHeap("C:\\r");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("failed to allocate memory for path slice: ")) << failed.error().message();
  auto notText = PathToHeap("\xff");
  ASSERT_FALSE(notText.has_value());
  EXPECT_EQ(notText.error().message(), "failed to convert baseDirPath to UTF16");
}

}  // namespace
}  // namespace zx::skyfold::cldapi
