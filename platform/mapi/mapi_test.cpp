#include "platform/mapi/mapi.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/mapi/testing.hpp"
#include "platform/registry/key_contents.hpp"
#include "platform/registry/registry.hpp"
#include "platform/registry/scoped_key.hpp"
#include "platform/registry/testing.hpp"

namespace zx::platform::mapi {
namespace {

namespace reg = platform::registry;
using testing::Call;

class MapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::Reset();
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
  }
  void TearDown() override {
    MAPIUninitialize();
    EXPECT_EQ(testing::InitializeDepth(), 0);
    EXPECT_EQ(testing::RowSetsOutstanding(), 0);
    EXPECT_EQ(testing::ObjectsAlive(), 0);
    testing::Reset();
  }

  static void SetText(reg::HKEY root, const std::string& path, const std::string& name, const std::string& text) {
    reg::HKEY key = nullptr;
    ASSERT_EQ(reg::RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, reg::KEY_WRITE, nullptr, &key, nullptr), 0);
    reg::RegSetValueExA(key, name.c_str(), 0, reg::REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<reg::DWORD>(text.size() + 1));
    reg::RegCloseKey(key);
  }
  static void Outlook(int version) {
    SetText(reg::HKEY_CLASSES_ROOT, "Outlook.Application\\CurVer", "",
            "Outlook.Application." + std::to_string(version));
  }
  // The value's bytes, or none.
  static std::optional<std::string> Stored(const std::string& path, const std::string& name) {
    reg::HKEY key = nullptr;
    if (reg::RegOpenKeyExA(reg::HKEY_CURRENT_USER, path.c_str(), 0, reg::KEY_READ, &key) != 0) return std::nullopt;
    reg::DWORD size = 0;
    std::optional<std::string> data;
    if (reg::RegQueryValueExA(key, name.c_str(), nullptr, nullptr, nullptr, &size) == 0) {
      data.emplace(size, '\0');
      reg::RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(data->data()), &size);
    }
    reg::RegCloseKey(key);
    return data;
  }
  static std::vector<std::string> Subkeys(const std::string& path) {
    reg::ScopedKey key;
    if (reg::RegOpenKeyExA(reg::HKEY_CURRENT_USER, path.c_str(), 0, reg::KEY_READ, key.out()) != 0) return {};
    return reg::Subkeys(key.get());
  }

  // A value of a row, copied out of the row set.
  struct Cell {
    ULONG tag;
    std::string bytes;  // of a text (without its NUL) or a binary
    ULONG number;       // of the other types
  };
  // The table's rows, the set freed again.
  static std::vector<std::vector<Cell>> Rows(IMAPITable* table) {
    std::vector<std::vector<Cell>> rows;
    ULONG count = 0;
    EXPECT_EQ(table->GetRowCount(0, &count), S_OK);
    SRowSet* set = nullptr;
    EXPECT_EQ(table->QueryRows(static_cast<LONG>(count), 0, &set), S_OK);
    for (ULONG i = 0; set != nullptr && i < set->cRows; ++i) {
      auto& row = rows.emplace_back();
      for (ULONG j = 0; j < set->aRow[i].cValues; ++j) {
        const SPropValue& v = set->aRow[i].lpProps[j];
        Cell cell{v.ulPropTag, "", v.Value.ul};
        if (PROP_TYPE(v.ulPropTag) == PT_STRING8) cell.bytes = v.Value.lpszA;
        if (PROP_TYPE(v.ulPropTag) == PT_BINARY) {
          cell.bytes.assign(reinterpret_cast<const char*>(v.Value.bin.lpb), v.Value.bin.cb);
        }
        if (PROP_TYPE(v.ulPropTag) == PT_BOOLEAN) cell.number = v.Value.b;
        row.push_back(cell);
      }
    }
    FreeProws(set);
    return rows;
  }

  static IProfAdmin* Admin() {
    IProfAdmin* admin = nullptr;
    EXPECT_EQ(MAPIAdminProfiles(0, &admin), S_OK);
    return admin;
  }

  reg::testing::TestRegistry registry_;
};

TEST_F(MapiTest, InitialisationsNestAndEveryCallNeedsOne) {
  ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
  EXPECT_EQ(testing::InitializeDepth(), 2);
  MAPIUninitialize();
  IProfAdmin* admin = Admin();
  ASSERT_NE(admin, nullptr);
  admin->Release();

  MAPIUninitialize();
  EXPECT_EQ(MAPIAdminProfiles(0, &admin), MAPI_E_NOT_INITIALIZED);
  EXPECT_EQ(admin, nullptr);
  MAPIUninitialize();  // one too many changes nothing
  EXPECT_EQ(testing::InitializeDepth(), 0);
  ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
}

TEST_F(MapiTest, ProfilesAreKeysBelowTheVersionsProfilesKey) {
  struct Case {
    int version;
    std::string profiles, default_key;
  } cases[] = {
      {16, "Software\\Microsoft\\Office\\16.0\\Outlook\\Profiles", "Software\\Microsoft\\Office\\16.0\\Outlook"},
      {15, "Software\\Microsoft\\Office\\15.0\\Outlook\\Profiles", "Software\\Microsoft\\Office\\15.0\\Outlook"},
      {14, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles",
       "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Outlook(c.version);
    IProfAdmin* admin = Admin();
    ASSERT_EQ(admin->CreateProfile("Work", nullptr, 0, 0), S_OK);
    EXPECT_EQ(admin->CreateProfile("WORK", nullptr, 0, 0), MAPI_E_NO_ACCESS);
    ASSERT_EQ(admin->CreateProfile("Home", nullptr, 0, 0), S_OK);
    EXPECT_EQ(admin->CreateProfile("", nullptr, 0, 0), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(admin->CreateProfile("a\\b", nullptr, 0, 0), MAPI_E_INVALID_PARAMETER);
    EXPECT_EQ(Subkeys(c.profiles), (std::vector<std::string>{"Home", "Work"}));
    SetText(reg::HKEY_CURRENT_USER, c.default_key, "DefaultProfile", "work");

    IMAPITable* table = nullptr;
    ASSERT_EQ(admin->GetProfileTable(0, &table), S_OK);
    auto rows = Rows(table);
    table->Release();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0].bytes, "Home");
    EXPECT_EQ(rows[0][1].tag, PR_DEFAULT_PROFILE);
    EXPECT_EQ(rows[0][1].number, 0u);
    EXPECT_EQ(rows[1][0].bytes, "Work");
    EXPECT_EQ(rows[1][1].number, 1u);

    // The default goes with its profile; the other stays whole.
    ASSERT_EQ(admin->DeleteProfile("Work", 0), S_OK);
    EXPECT_EQ(admin->DeleteProfile("Work", 0), MAPI_E_NOT_FOUND);
    EXPECT_EQ(Stored(c.default_key, "DefaultProfile"), std::nullopt);
    ASSERT_EQ(admin->DeleteProfile("Home", 0), S_OK);
    EXPECT_TRUE(Subkeys(c.profiles).empty());
    admin->Release();
  }
}

TEST_F(MapiTest, ServicesAreSectionsNamedByTheirUidWithPropertiesByTag) {
  Outlook(16);
  IProfAdmin* admin = Admin();
  ASSERT_EQ(admin->CreateProfile("Work", nullptr, 0, 0), S_OK);
  IMsgServiceAdmin* services = nullptr;
  EXPECT_EQ(admin->AdminServices("Absent", nullptr, 0, 0, &services), MAPI_E_NOT_FOUND);
  EXPECT_EQ(services, nullptr);
  ASSERT_EQ(admin->AdminServices("Work", nullptr, 0, 0, &services), S_OK);
  ASSERT_EQ(services->CreateMsgService("CONTAB", "Outlook Address Book", 0, 0), S_OK);

  IMAPITable* table = nullptr;
  ASSERT_EQ(services->GetMsgServiceTable(0, &table), S_OK);
  SizedSPropTagArray<3> columns{3, {PR_SERVICE_UID, PR_SERVICE_NAME_A, 0x3A550003}};
  ASSERT_EQ(table->SetColumns(columns.get(), 0), S_OK);
  auto rows = Rows(table);
  table->Release();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0][0].tag, PR_SERVICE_UID);
  ASSERT_EQ(rows[0][0].bytes.size(), 16u);
  MAPIUID uid;
  std::memcpy(uid.ab, rows[0][0].bytes.data(), 16);
  EXPECT_EQ(rows[0][1].bytes, "CONTAB");
  EXPECT_EQ(rows[0][2].tag, PROP_TAG(PT_ERROR, 0x3A55));  // not configured yet
  EXPECT_EQ(static_cast<SCODE>(rows[0][2].number), MAPI_E_NOT_FOUND);

  std::string section = "Software\\Microsoft\\Office\\16.0\\Outlook\\Profiles\\Work\\";
  for (BYTE b : uid.ab) section += fmt::format("{:02x}", b);
  EXPECT_EQ(Stored(section, "001e3d09"), std::string("CONTAB\0", 7));
  EXPECT_EQ(Stored(section, "001e3001"), std::string("Outlook Address Book\0", 21));
  EXPECT_EQ(Stored(section, "01023d0c"), std::string(reinterpret_cast<char*>(uid.ab), 16));

  SPropValue value{};
  value.ulPropTag = 0x3A550003;
  value.Value.l = 1;
  EXPECT_EQ(services->ConfigureMsgService(&uid, 0, 0, 1, &value), S_OK);
  EXPECT_EQ(Stored(section, "00033a55"), std::string("\x01\0\0\0", 4));
  MAPIUID zero{};
  EXPECT_EQ(services->ConfigureMsgService(&zero, 0, 0, 1, &value), MAPI_E_NOT_FOUND);
  services->Release();
  admin->Release();
}

TEST_F(MapiTest, QueryRowsMovesTheCursorAndEverySetIsCounted) {
  Outlook(16);
  IProfAdmin* admin = Admin();
  for (const char* name : {"A", "B", "C"}) ASSERT_EQ(admin->CreateProfile(name, nullptr, 0, 0), S_OK);
  IMAPITable* table = nullptr;
  ASSERT_EQ(admin->GetProfileTable(0, &table), S_OK);
  SRowSet* first = nullptr;
  SRowSet* rest = nullptr;
  SRowSet* none = nullptr;
  ASSERT_EQ(table->QueryRows(2, 0, &first), S_OK);
  ASSERT_EQ(table->QueryRows(5, 0, &rest), S_OK);
  ASSERT_EQ(table->QueryRows(5, 0, &none), S_OK);
  EXPECT_EQ(first->cRows, 2u);
  EXPECT_EQ(rest->cRows, 1u);
  EXPECT_STREQ(rest->aRow[0].lpProps[0].Value.lpszA, "C");
  EXPECT_EQ(none->cRows, 0u);
  EXPECT_EQ(testing::RowSetsOutstanding(), 3);
  for (SRowSet* set : {first, rest, none}) FreeProws(set);
  FreeProws(nullptr);
  EXPECT_EQ(testing::RowSetsOutstanding(), 0);
  EXPECT_EQ(testing::ObjectsAlive(), 2);
  table->Release();
  admin->Release();
}

TEST_F(MapiTest, TheSharedSessionIsTheRunningMailClientsAndItsLogoffClosesIt) {
  IMAPISession* session = nullptr;
  constexpr ULONG kJoin = MAPI_ALLOW_OTHERS | MAPI_EXPLICIT_PROFILE | MAPI_EXTENDED | MAPI_NO_MAIL;
  EXPECT_EQ(MAPILogonEx(0, "", nullptr, kJoin, &session), MAPI_E_LOGON_FAILED);
  EXPECT_EQ(session, nullptr);

  testing::SetMailClientRunning(true);
  ASSERT_EQ(MAPILogonEx(0, "", nullptr, kJoin, &session), S_OK);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->Logoff(0, 0, 0), S_OK);
  EXPECT_TRUE(testing::MailClientRunning());
  EXPECT_EQ(session->Logoff(0, MAPI_LOGOFF_SHARED, 0), S_OK);
  EXPECT_FALSE(testing::MailClientRunning());
  session->Release();
}

TEST_F(MapiTest, AFaultAnswersInPlaceOfTheCallAndHandsOutNothing) {
  Outlook(16);
  testing::SetFault(Call::MAPIAdminProfiles, testing::Fault{.result = S_OK});
  IProfAdmin* admin = reinterpret_cast<IProfAdmin*>(1);
  EXPECT_EQ(MAPIAdminProfiles(0, &admin), S_OK);
  EXPECT_EQ(admin, nullptr);
  testing::SetFault(Call::MAPIAdminProfiles, std::nullopt);

  admin = Admin();
  testing::SetFault(Call::CreateProfile, testing::Fault{.throws = true});
  EXPECT_ANY_THROW(admin->CreateProfile("Work", nullptr, 0, 0));
  testing::SetFault(Call::CreateProfile, testing::Fault{.result = MAPI_E_CALL_FAILED});
  EXPECT_EQ(admin->CreateProfile("Work", nullptr, 0, 0), MAPI_E_CALL_FAILED);
  EXPECT_TRUE(Subkeys("Software\\Microsoft\\Office\\16.0\\Outlook\\Profiles").empty());
  admin->Release();

  testing::SetFault(Call::MAPIInitialize, testing::Fault{.result = MAPI_E_CALL_FAILED});
  EXPECT_EQ(MAPIInitialize(nullptr), MAPI_E_CALL_FAILED);
  EXPECT_EQ(testing::InitializeDepth(), 1);
}

}  // namespace
}  // namespace zx::platform::mapi
