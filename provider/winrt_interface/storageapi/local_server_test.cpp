// Explorer in another process: com_explorer activates the classes that this test process
// serves as a local server, as Windows would from the shell's process.

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/com/local_activation.hpp"
#include "platform/win32/guid_text.hpp"
#include "provider/winrt_interface/storageapi/custom_states_test.hpp"

namespace zx::skyfold::storageapi {
namespace local_server_test {

using namespace custom_states_testing;
using nlohmann::json;

// com_explorer's answer: its exit code and the JSON it printed.
struct Explored {
  int exit = -1;
  json answer;
};

Explored Explore(const std::string& command, const CLSID& clsid, const std::string& argument,
                 const std::vector<std::string>& more = {}) {
  std::vector<std::string> args{ZX_COM_EXPLORER_BIN, command, "--clsid", platform::win32::GUIDToString(clsid)};
  args.insert(args.end(), more.begin(), more.end());
  args.push_back(argument);
  auto [exit, out] = rt::testing::RunToEnd(args);
  Explored e{exit, json::parse(out, nullptr, false)};
  EXPECT_TRUE(e.answer.is_object()) << out;
  return e;
}

Explored ItemStates(const std::string& path) { return Explore("item-properties", CLSIDCustomStateProvider, path); }

json Listed(std::initializer_list<Property> properties) {
  json list = json::array();
  for (const auto& p : properties) list.push_back({{"id", p.id}, {"value", p.value}, {"iconResource", p.icon}});
  return list;
}

class LocalServer : public CustomStates {
 protected:
  void SetUp() override {
    CustomStates::SetUp();
    user1_->ZxIconDLLPath = ZX_ZXICONS_DLL;
  }
};

TEST_F(LocalServer, ExplorerInAnotherProcessGetsEachItemsStates) {
  ASSERT_TRUE(RegisterCOMServer(&users_, log_.Entry()));
  ASSERT_TRUE(RegisterCOMServer(&users_, log_.Entry()));
  EXPECT_EQ(testing::RegisteredUserCount(), 2);
  EXPECT_EQ(log_.hook->Records("[COMRegistration] *** BOTH COM SERVERS REGISTERED SUCCESSFULLY - Windows can now call "
                               "both providers ***")
                .size(),
            1u);
  const std::string icons = ZX_ZXICONS_DLL;
  ASSERT_TRUE(std::filesystem::exists(icons));
  auto& t = *user1_->Trackers;
  const std::string sharedLocked = kRoot1 + "\\shared and locked.txt", viewOnly = kRoot1 + "\\sub\\view.txt";
  t.PathToIsShared->Store(sharedLocked);
  t.PathToIsLocked->Store(sharedLocked);
  t.PathToIsViewOnly->Store(viewOnly);
  t.PathToIsReadOnly->Store(viewOnly);
  user2_->Trackers->PathToIsShared->Store(kRoot2 + "\\a.txt");

  struct Case {
    std::string path;
    json properties;
  } cases[] = {
      {sharedLocked, Listed({{2, "Shared", icons + ",-103"}, {1, "Locked", icons + ",-102"}})},
      {viewOnly, Listed({{4, "View Only", icons + ",-107"}})},
      {kRoot2 + "\\a.txt", json::array()},  // a user without the icon library
      {kRoot1 + "\\plain.txt", json::array()},
  };
  for (const auto& c : cases) {
    auto e = ItemStates(c.path);
    EXPECT_EQ(e.exit, 0) << c.path;
    EXPECT_EQ(e.answer, (json{{"hr", "0x00000000"}, {"outNull", false}, {"properties", c.properties}})) << c.path;
  }

  auto outside = ItemStates("C:\\Elsewhere\\a.txt");
  EXPECT_EQ(outside.exit, 1);
  EXPECT_EQ(outside.answer, (json{{"hr", "0x80004005"}, {"outNull", true}}));
  auto failures = hook_->Records("[CustomStateProvider] getItemProperties failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(std::get<std::string>(failures[0].fields.at("error")),
            "[CustomStateProvider] itemPath not found in registered sync roots");

  auto status = Explore("status-ui", CLSIDStatusUISourceFactory, "root-id");
  EXPECT_EQ(status.exit, 1);
  EXPECT_EQ(status.answer, (json{{"hr", "0x80004001"}, {"outNull", true}}));
}

TEST_F(LocalServer, CreateInstanceFreesAnObjectOfARefusedInterface) {
  ASSERT_TRUE(RegisterCOMServer(&users_, log_.Entry()));
  const long heapBefore = platform::win32::testing::LiveHeapBlocks();
  auto refused = Explore("item-properties", CLSIDCustomStateProvider, kRoot1 + "\\a.txt",
                         {"--iid", platform::win32::GUIDToString(IIDIClassFactory)});
  EXPECT_EQ(refused.answer, (json{{"hr", "0x80004002"}, {"failedCall", "CreateInstance"}}));
  EXPECT_EQ(platform::win32::testing::LiveHeapBlocks(), heapBefore);
  EXPECT_FALSE(hook_->Records("[ClassFactory] Requested interface not supported").empty());
}

TEST_F(LocalServer, TheLastUsersShutdownEndsActivation) {
  ASSERT_TRUE(RegisterCOMServer(&users_, log_.Entry()));
  ASSERT_TRUE(RegisterCOMServer(&users_, log_.Entry()));
  ASSERT_TRUE(UnregisterCOMServer(log_.Entry()));
  EXPECT_EQ(ItemStates(kRoot1 + "\\a.txt").exit, 0);
  EXPECT_EQ(Explore("status-ui", CLSIDStatusUISourceFactory, "root-id").answer.at("hr"), "0x80004001");

  ASSERT_TRUE(UnregisterCOMServer(log_.Entry()));
  for (const auto& [command, clsid] : {std::pair{"item-properties", CLSIDCustomStateProvider},
                                       std::pair{"status-ui", CLSIDStatusUISourceFactory}}) {
    auto e = Explore(command, clsid, kRoot1);
    EXPECT_EQ(e.exit, 1) << command;
    EXPECT_EQ(e.answer.at("hr"), "0x80040154") << command;
    EXPECT_FALSE(std::filesystem::exists(*platform::com::local::SocketPath(clsid))) << command;
  }
}

TEST_F(LocalServer, AFailingStatusUIRegistrationLeavesNothingToActivate) {
  // Another object holds the status-UI class, so the second registration fails.
  auto blocker = NewStatusUISourceFactory();
  ASSERT_TRUE(blocker);
  platform::win32::DWORD cookie = 0;
  ASSERT_EQ(platform::com::CoRegisterClassObject(&CLSIDStatusUISourceFactory, *blocker, 4, 1, &cookie), S_OK);
  ASSERT_FALSE(RegisterCOMServer(&users_, log_.Entry()));
  EXPECT_EQ(ItemStates(kRoot1 + "\\a.txt").answer.at("hr"), "0x80040154");
  ASSERT_EQ(platform::com::CoRevokeClassObject(cookie), S_OK);
  Release(*blocker);

  ASSERT_TRUE(RegisterCOMServer(&users_, log_.Entry()));
  EXPECT_EQ(ItemStates(kRoot1 + "\\a.txt").exit, 0);
}

// Explorer's calls arrive on the local server's threads, several at once, while the
// notification handlers change the sets.
TEST_F(LocalServer, ConcurrentCallsOnTheServersThreadsWhileTheSetsChange) {
  ASSERT_TRUE(RegisterCOMServer(&users_, log_.Entry()));
  const std::string path = kRoot1 + "\\busy.txt";
  EXPECT_EQ(SoundCallsWhileTheSetsChange(path, [&] {
              auto answer = platform::com::local::Call({.clsid = CLSIDCustomStateProvider,
                                                        .iid = IIDIStorageProviderItemPropertySource,
                                                        .argument = path});
              return answer && answer->hr == S_OK && answer->failedCall.empty() && answer->properties.size() <= 2;
            }),
            64);
}

}  // namespace local_server_test
}  // namespace zx::skyfold::storageapi
