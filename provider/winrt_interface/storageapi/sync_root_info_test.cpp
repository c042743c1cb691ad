#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "common/uuid.hpp"
#include "platform/fs/fs.hpp"
#include "provider/cldapi/test_support.hpp"
#include "provider/winrt/test_support.hpp"
#include "provider/winrt_interface/storageapi/com_thread.hpp"
#include "provider/winrt_interface/storageapi/register_sync_root.hpp"
#include "provider/winrt_interface/storageapi/sync_root_info.hpp"

namespace zx::skyfold::storageapi {
namespace sync_root_info_test {

using cldapi::testing::RecordedLog;
namespace rt = winrt;

constexpr std::string_view kSid = "S-1-5-21-1004336348-1177238915-682003330-1001";
const std::string kRoot = "C:\\Users\\u1\\Zembrix-u1";

zx::uuid::Bytes Coll() { return *zx::uuid::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"); }

std::vector<std::string> Messages(const std::string& out) {
  std::vector<std::string> messages;
  std::string current;
  for (char c : out) {
    if (c == '\x1e') {
      messages.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return messages;
}

// The registry as the provider meets it: a COM thread of its own and a user's folder.
class SyncRootRegistry : public rt::testing::RuntimeTest {
 protected:
  void SetUp() override {
    ::setenv("ZX_USER_SID", std::string(kSid).c_str(), 1);
    RuntimeTest::SetUp();
    ASSERT_TRUE(platform::fs::MkdirAll(windows_.N("Users/u1/Zembrix-u1")));
    auto [c, cancel] = zx::with_cancel(zx::Context());
    cancel_.emplace(cancel);
    ASSERT_TRUE(MainCOM(c, log_.Entry()).WaitFor(std::chrono::seconds(10)));
  }
  void TearDown() override {
    if (cancel_) (*cancel_)(zx::Error("test over"));
    Cleanup();
    RuntimeTest::TearDown();
  }

  zx::Status Register(std::vector<RegisterSyncRootOption> opts) {
    return RegisterSyncRoot(kRoot, "u1", Coll(), log_.Entry(), opts);
  }
  nlohmann::json Stored(const std::string& id) {
    auto [rc, out] = rt::testing::RunToEnd({ZX_WINRT_STATE_BIN, "get", id});
    EXPECT_EQ(rc, 0) << out;
    return nlohmann::json::parse(out, nullptr, false);
  }
  std::string Id() { return "6ba7b810-9dad-11d1-80b4-00c04fd430c8!" + std::string(kSid) + "!u1"; }

  RecordedLog log_;
  std::optional<zx::CancelFunc> cancel_;
};

TEST_F(SyncRootRegistry, MakeIDIsLowerCaseCollectionSidAndUser) {
  EXPECT_EQ(MakeID(Coll(), "u1").value(), Id());
  EXPECT_EQ(MakeID(Coll(), "other").value(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8!" + std::string(kSid) + "!other");
  EXPECT_EQ(getSid().value(), kSid);
}

TEST_F(SyncRootRegistry, RegistersTheUsersRecordWithItsOptions) {
  ASSERT_TRUE(Register({WithDisallowPinning(false), WithIconResource("C:\\Program Files\\Zembrix\\zxicons.dll", false, log_.Entry()),
                        WithPropertyDefinitions(log_.Entry())}));
  auto stored = Stored(Id());
  EXPECT_EQ(stored.value("Path", ""), kRoot);
  EXPECT_EQ(stored.value("Context", ""), "7531");  // "u1"
  EXPECT_EQ(stored.value("DisplayNameResource", ""), "Zembrix-u1");
  EXPECT_EQ(stored.value("Version", ""), "2.0.0.0");
  EXPECT_EQ(stored.value("IconResource", ""), "C:\\Program Files\\Zembrix\\zxicons.dll,-101");
  EXPECT_EQ(stored.value("HydrationPolicy", -1), 2);
  EXPECT_EQ(stored.value("HydrationPolicyModifier", -1), 0);
  EXPECT_EQ(stored.value("PopulationPolicy", -1), 1);
  EXPECT_EQ(stored.value("InSyncPolicy", 0u), 0x80000000u);
  EXPECT_EQ(stored.value("HardlinkPolicy", -1), 0);
  EXPECT_EQ(stored.value("ProtectionMode", -1), 0);
  EXPECT_EQ(stored.value("AllowPinning", false), true);
  EXPECT_EQ(stored.value("ShowSiblingsAsGroup", true), false);
  const auto& definitions = stored["StorageProviderItemPropertyDefinitions"];
  ASSERT_EQ(definitions.size(), 4u) << stored.dump();
  const char* names[] = {"Lock Status", "Share Status", "Read Only", "View Only"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(definitions[i].value("Id", 0), i + 1);
    EXPECT_EQ(definitions[i].value("DisplayNameResource", ""), names[i]);
  }
  EXPECT_EQ(log_.hook->Records("[WinRTSyncRoot] Property definitions registered successfully").size(), 1u);
  EXPECT_EQ(log_.hook->Records("[COM] work finished").size(), 1u);

  // A cloud-locked user: no pinning, the locked icon; without the library, the default icon.
  ASSERT_TRUE(Register({WithDisallowPinning(true), WithIconResource("C:\\z\\zxicons.dll", true, log_.Entry())}));
  stored = Stored(Id());
  EXPECT_EQ(stored.value("AllowPinning", true), false);
  EXPECT_EQ(stored.value("IconResource", ""), "C:\\z\\zxicons.dll,-108");
  ASSERT_TRUE(Register({WithIconResource("", true, log_.Entry())}));
  EXPECT_EQ(Stored(Id()).value("IconResource", ""), "C:\\WINDOWS\\system32\\imageres.dll,-1043");

  auto found = GetSyncRootByID(Id());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->GetVersion().value(), "2.0.0.0");
  found->Release();

  ASSERT_TRUE(UnregisterSyncRoot(Coll(), "u1", log_.Entry()));
  EXPECT_EQ(log_.hook->Records("[WinRTSyncRoot] Successfully unregistered sync root with ID: " + Id()).size(), 1u);
  auto gone = GetSyncRootByID(Id());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsElementNotFoundError(gone.error()));
  EXPECT_TRUE(gone.error().message().starts_with("failed to get sync root info for id=" + Id()));
  EXPECT_FALSE(IsElementNotFoundError(zx::Error("failed to get sync root info for id=x")));
  auto again = UnregisterSyncRoot(Coll(), "u1", log_.Entry());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("failed to unregister sync root with ID: " + Id()));
}

TEST_F(SyncRootRegistry, ARegistrationWithoutItsFolderFailsAndRegistersNothing) {
  auto missing = RegisterSyncRoot("C:\\Users\\u1\\Nowhere", "u1", Coll(), log_.Entry(), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("async operation failed")) << missing.error().message();
  EXPECT_FALSE(GetSyncRootByID(Id()));
}

TEST_F(SyncRootRegistry, AnotherProcessListsEveryRootField) {
  auto [emptyRc, emptyOut] = rt::testing::RunToEnd({ZX_LIST_PROBE_BIN});
  ASSERT_EQ(emptyRc, 0) << emptyOut;
  EXPECT_EQ(Messages(emptyOut), std::vector<std::string>{"Number of winrt sync roots: 0"});

  ASSERT_TRUE(Register({WithPropertyDefinitions(log_.Entry())}));
  // Another provider's root, whose context is shorter than its id's third part, and one whose
  // id has no third part at all.
  for (auto [id, context] : {std::pair<std::string, std::string>{"Other!S-1-5-21-9!longer-user", "ab"},
                             std::pair<std::string, std::string>{"Plain", "xyz"}}) {
    auto info = sp::NewStorageProviderSyncRootInfo();
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->SetId(id));
    auto writer = rt::ActivateInstance(rt::storage::streams::kDataWriterClass);
    ASSERT_TRUE(writer);
    rt::storage::streams::DataWriter w(*writer);
    ASSERT_TRUE(w.WriteBytes(static_cast<std::uint32_t>(context.size()), context));
    auto buffer = w.DetachBuffer();
    ASSERT_TRUE(buffer);
    ASSERT_TRUE(info->SetContext(*buffer));
    ASSERT_TRUE(setSyncRootPath(*info, kRoot));
    ASSERT_TRUE(sp::StorageProviderSyncRootManagerRegister(*info));
    for (void* p : {buffer->Raw(), *writer, info->Raw()}) rt::ReleaseIf(p);
  }

  auto [rc, out] = rt::testing::RunToEnd({ZX_LIST_PROBE_BIN});
  ASSERT_EQ(rc, 0) << out;
  auto messages = Messages(out);
  ASSERT_EQ(messages.size(), 4u) << out;
  EXPECT_EQ(messages[0], "Number of winrt sync roots: 3");
  std::map<std::string, std::string> byId;
  for (std::size_t i = 1; i < messages.size(); ++i) {
    const auto& m = messages[i];
    EXPECT_TRUE(m.starts_with("SyncRoot " + std::to_string(i - 1) + ":\n")) << m;
    auto idLine = m.find("  ID: ");
    ASSERT_NE(idLine, std::string::npos);
    byId[m.substr(idLine + 6, m.find('\n', idLine) - idLine - 6)] = m.substr(m.find('\n') + 1);
  }
  const std::string& ours = byId[Id()];
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = ours.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(ours.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 16u) << ours;
  const char* names[] = {"ID", "Path", "DisplayNameResource", "IconResource", "HydrationPolicy", "HydrationPolicyModifier",
                         "PopulationPolicy", "InSyncPolicy", "HardlinkPolicy", "ShowSiblingsAsGroup", "Version",
                         "ProtectionMode", "AllowPinning", "StorageProviderItemPropertyDefinitions", "RecycleBinUri",
                         "Context"};
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(lines[i].starts_with("  " + std::string(names[i]) + ": ")) << lines[i];
  EXPECT_EQ(lines[1], "  Path: " + kRoot);
  EXPECT_EQ(lines[3], "  IconResource: C:\\WINDOWS\\system32\\imageres.dll,-1043");
  EXPECT_EQ(lines[7], "  InSyncPolicy: 2147483648");
  EXPECT_EQ(lines[9], "  ShowSiblingsAsGroup: false");
  EXPECT_EQ(lines[10], "  Version: 2.0.0.0");
  EXPECT_EQ(lines[12], "  AllowPinning: true");
  EXPECT_TRUE(lines[13].starts_with("  StorageProviderItemPropertyDefinitions: <object 0x")) << lines[13];
  EXPECT_EQ(lines[14], "  RecycleBinUri: <nil>");
  EXPECT_EQ(lines[15], "  Context: u1");

  EXPECT_NE(byId["Other!S-1-5-21-9!longer-user"].find("  Context: Error (failed to ReadBytes"), std::string::npos)
      << byId["Other!S-1-5-21-9!longer-user"];
  EXPECT_NE(byId["Other!S-1-5-21-9!longer-user"].find("  Version: \n"), std::string::npos);
  EXPECT_NE(byId["Plain"].find("  Context: Error (sync root id has no user part)\n"), std::string::npos) << byId["Plain"];
}

TEST_F(SyncRootRegistry, StorageItemsOfAPathAreOfTheirKind) {
  ASSERT_TRUE(platform::fs::WriteFile(windows_.N("Users/u1/Zembrix-u1/a.txt"), "a"));
  auto file = GetFileFromPath(kRoot + "\\a.txt");
  ASSERT_TRUE(file) << file.error().message();
  file->Release();
  for (const auto& path : {kRoot, kRoot + "\\missing.txt"}) {
    auto notFile = GetFileFromPath(path);
    ASSERT_FALSE(notFile) << path;
    EXPECT_TRUE(notFile.error().message().starts_with("failed to get file from path")) << notFile.error().message();
  }
  auto folder = GetFolderFromPath(kRoot);
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(folder->GetPath().value(), kRoot);
  folder->Release();
  auto notFolder = GetFolderFromPath(kRoot + "\\a.txt");
  ASSERT_FALSE(notFolder);
  EXPECT_TRUE(notFolder.error().message().starts_with("async operation failed")) << notFolder.error().message();
}

}  // namespace sync_root_info_test
}  // namespace zx::skyfold::storageapi
