// Explorer's use of the copy-hook library: com_explorer loads the built library as COM loads an
// in-process server and runs its steps, against the stand-in of the provider's routes.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/child_process.hpp"
#include "common/net/test_ports.hpp"
#include "common/test_hooks.hpp"
#include "platform/com/inproc_server.hpp"
#include "platform/registry/registry.hpp"
#include "platform/registry/testing.hpp"
#include "platform/shell/copy_hook.hpp"
#include "platform/shell/debug_output.hpp"
#include "platform/shell/message_box.hpp"
#include "platform/shell/shell_record.hpp"
#include "platform/shell/shellapi.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/guid_text.hpp"
#include "platform/win32/testing.hpp"
#include "platform/winhttp/winhttp.hpp"
#include "shell_extension/client/testing.hpp"
#include "shell_extension/copy_hook/copy_hook_factory.hpp"
#include "shell_extension/copy_hook/copy_hook_handler.hpp"

namespace zx::shell_extension {
namespace copy_hook_test {

namespace com = platform::com;
using platform::shell::testing::DebugLines;
using platform::win32::GUIDToString;
using testing::RouteServer;

const std::string kClass = GUIDToString(CLSID_CopyHookHandler);
const std::string kClassFactory = GUIDToString(com::IID_IClassFactory);
const std::string kUnknown = GUIDToString(com::IID_IUnknown);
const std::string kCopyHook = GUIDToString(platform::shell::IID_ICopyHookW);

struct ExplorerRun {
  std::string out;
  int status = -1;
};

int Count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

class CopyHookLibrary : public ::testing::Test {
 protected:
  // The provider is looked for on these three ports, none of them answering unless a test
  // starts a route server on one.
  void SetUp() override { ports_ = {Closed(), Closed(), Closed()}; }

  static std::uint16_t Closed() { return net::testing::ClosedLoopbackPort(); }

  ExplorerRun Explorer(const std::vector<std::string>& steps, std::vector<std::string> env = {}) {
    std::vector<std::string> argv{ZX_COM_EXPLORER, "copyhook", "--lib", ZX_COPY_HOOK_LIBRARY};
    argv.insert(argv.end(), steps.begin(), steps.end());
    env.push_back(fmt::format("ZX_SKYFOLD_PROBE_PORTS={},{},{}", ports_[0], ports_[1], ports_[2]));
    auto child = ChildProcess::Start(argv, {.env = env, .mergeStderr = true});
    EXPECT_TRUE(child.has_value()) << child.error().message();
    if (!child) return {};
    ExplorerRun run;
    while (auto line = (*child)->NextLine(std::chrono::seconds(30))) run.out += *line + "\n";
    run.status = (*child)->Wait();
    return run;
  }

  std::vector<std::uint16_t> ports_;
  platform::win32::testing::TempWindows win;
};

TEST_F(CopyHookLibrary, TheClassObjectIsGivenForItsClassAsFactoryOrUnknownOnly) {
  const std::string otherClass = "{EA37A57A-4912-4B7B-9B0D-B22869CEC475}";
  auto run = Explorer({"classobject", kClass, kClassFactory, "classobject", kClass, kUnknown, "classobject", kClass,
                       kCopyHook, "classobject", otherClass, kClassFactory});
  EXPECT_EQ(run.out,
            "classobject 0x00000000 object\n"
            "classobject 0x00000000 object\n"
            "classobject 0x80004002 null\n"
            "classobject 0x80040111 null\n");
  EXPECT_EQ(run.status, 1) << "two steps answered failures";
  const auto lines = DebugLines();
  EXPECT_EQ(Count(lines, "[Zembrix] DllGetClassObject called"), 4);
  EXPECT_EQ(Count(lines, "[Zembrix] Creating CopyHookFactory"), 3);
  EXPECT_EQ(Count(lines, "[Zembrix] DllGetClassObject: CLSID not found"), 1);
  // The unknown class is refused before any factory is made.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[Zembrix] DllGetClassObject: CLSID not found");
}

TEST_F(CopyHookLibrary, EveryFolderOperationGoesAheadWithOrWithoutTheProvider) {
  ZX_NEEDS_TEST_HOOK("ZX_SKYFOLD_PROBE_PORTS");
  const std::vector<std::string> steps{"classobject", kClass,    kClassFactory, "create",
                                       "callback",    "delete",  "C:\\r\\old",  "",
                                       "callback",    "move",    "C:\\r\\a",    "C:\\r\\b\\a",
                                       "callback",    "rename",  "C:\\r\\a",    "C:\\r\\c"};
  const std::string answers =
      "classobject 0x00000000 object\n"
      "create 0x00000000 object\n"
      "callback 6\n"
      "callback 6\n"
      "callback 6\n";
  auto without = Explorer(steps);
  EXPECT_EQ(without.out, answers);
  EXPECT_EQ(without.status, 0);
  auto lines = DebugLines();
  for (const auto& [port, label] : {std::pair{ports_[0], "prod"}, {ports_[1], "dev"}, {ports_[2], "staging"}}) {
    EXPECT_EQ(Count(lines, fmt::format("[Zembrix] SkyfoldHttpClient: Testing port {} ({})\n", port, label)), 1);
  }
  EXPECT_EQ(Count(lines, "[Zembrix] SkyfoldHttpClient: No active service found on any port\n"), 1);

  RouteServer provider;
  ports_[1] = provider.port();
  auto with = Explorer(steps);
  EXPECT_EQ(with.out, answers);
  EXPECT_EQ(with.status, 0);
  lines = DebugLines();
  EXPECT_EQ(Count(lines, fmt::format("[Zembrix] SkyfoldHttpClient: Service found on port {}\n", provider.port())), 1);
  EXPECT_EQ(Count(lines, fmt::format("[Zembrix] SkyfoldHttpClient: Found active service at http://127.0.0.1:{}\n",
                                     provider.port())),
            1);
  const auto seen = provider.seen();
  ASSERT_EQ(seen.size(), 1u) << "the hook searches once and then sends nothing";
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].route, "/ping");
}

TEST_F(CopyHookLibrary, TheLibraryMayBeUnloadedOnlyWithNoHookAliveAndNoLockHeld) {
  ZX_NEEDS_TEST_HOOK("ZX_SKYFOLD_PROBE_PORTS");
  auto run = Explorer({"canunload", "classobject", kClass, kClassFactory, "canunload", "create", "canunload", "release",
                       "canunload", "lock", "canunload", "unlock", "canunload", "lock", "release", "canunload",
                       "classobject", kClass, kClassFactory, "unlock", "release", "canunload"});
  EXPECT_EQ(run.out,
            "canunload 0x00000000\n"
            "classobject 0x00000000 object\n"
            "canunload 0x00000000\n"  // class objects do not count
            "create 0x00000000 object\n"
            "canunload 0x00000001\n"
            "release 0\n"
            "canunload 0x00000000\n"
            "lock 0x00000000\n"
            "canunload 0x00000001\n"
            "unlock 0x00000000\n"
            "canunload 0x00000000\n"
            "lock 0x00000000\n"
            "release 0\n"
            "canunload 0x00000001\n"  // the lock outlives the class object it was taken through
            "classobject 0x00000000 object\n"
            "unlock 0x00000000\n"
            "release 0\n"
            "canunload 0x00000000\n");
  EXPECT_EQ(run.status, 0);
}

TEST_F(CopyHookLibrary, OnlyTheEntryPointsAreVisible) {
  auto child = ChildProcess::Start({ZX_NM, "-D", "--defined-only", "--format=just-symbols", ZX_COPY_HOOK_LIBRARY});
  ASSERT_TRUE(child.has_value());
  std::vector<std::string> symbols;
  while (auto line = (*child)->NextLine(std::chrono::seconds(30))) symbols.push_back(*line);
  ASSERT_EQ((*child)->Wait(), 0);
  std::sort(symbols.begin(), symbols.end());
  EXPECT_EQ(symbols, (std::vector<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllMain",
                                               "DllRegisterServer", "DllUnregisterServer"}));
}

TEST_F(CopyHookLibrary, StepsThatCannotBeMadeEndTheRunWithStatusTwo) {
  ZX_NEEDS_TEST_HOOK("ZX_SKYFOLD_PROBE_PORTS");
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::string out;
  };
  const Case cases[] = {
      {"no class object to create with", {"create"}, ""},
      {"no hook to call", {"classobject", kClass, kClassFactory, "callback", "delete", "C:\\a", ""},
       "classobject 0x00000000 object\n"},
      {"an unknown operation", {"classobject", kClass, kClassFactory, "create", "callback", "fold", "C:\\a", ""},
       "classobject 0x00000000 object\ncreate 0x00000000 object\n"},
      {"an argument short", {"classobject", kClass}, ""},
      {"not a step", {"canunload", "explode"}, "canunload 0x00000000\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = Explorer(c.steps);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out.rfind(c.out + "com_explorer: ", 0), 0u) << run.out;
  }
  auto missing = ChildProcess::Start({ZX_COM_EXPLORER, "copyhook", "--lib", win.state_dir() + "/missing.so"});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ((*missing)->Wait(), 2);
}

// The library loaded into this process, as COM loads it, for what com_explorer's steps cannot ask.
TEST_F(CopyHookLibrary, TheClassObjectNeedsAnOutAddress) {
  auto library = com::inproc::ServerLibrary::Load(ZX_COPY_HOOK_LIBRARY);
  ASSERT_TRUE(library.has_value()) << library.error().message();
  auto get = (*library)->Export<com::inproc::DllGetClassObjectProcedure>("DllGetClassObject");
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get(&CLSID_CopyHookHandler, &com::IID_IClassFactory, nullptr), platform::win32::E_INVALIDARG);
  ASSERT_FALSE(DebugLines().empty());
  EXPECT_EQ(DebugLines().back(), "[Zembrix] DllGetClassObject called");
}

// In this process, where the hook's client can be watched.
TEST_F(CopyHookLibrary, AHookKeepsItsClientOpenUntilItsLastRelease) {
  ZX_NEEDS_TEST_HOOK("ZX_SKYFOLD_PROBE_PORTS");
  RouteServer provider;
  ::setenv("ZX_SKYFOLD_PROBE_PORTS", fmt::format("{},{},{}", provider.port(), Closed(), Closed()).c_str(), 1);
  com::IClassFactory* factory = NewCopyHookFactory();
  ASSERT_NE(factory, nullptr);
  void* object = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, &platform::shell::IID_ICopyHookW, &object), 0);
  auto* hook = static_cast<platform::shell::ICopyHookW*>(object);
  EXPECT_EQ(platform::winhttp::testing::OpenHandles(), 2) << "its session and connection";
  EXPECT_EQ(LiveCopyHookObjects().load(), 1);
  hook->AddRef();
  EXPECT_EQ(hook->Release(), 1u);
  EXPECT_EQ(platform::winhttp::testing::OpenHandles(), 2);
  EXPECT_EQ(hook->Release(), 0u);
  EXPECT_EQ(platform::winhttp::testing::OpenHandles(), 0);
  EXPECT_EQ(LiveCopyHookObjects().load(), 0);
  factory->Release();
  ::unsetenv("ZX_SKYFOLD_PROBE_PORTS");
}

TEST_F(CopyHookLibrary, TheFactoryAndTheHookAnswerBadRequestsAsComWants) {
  ZX_NEEDS_TEST_HOOK("ZX_SKYFOLD_PROBE_PORTS");
  com::IClassFactory* factory = NewCopyHookFactory();
  ASSERT_NE(factory, nullptr);
  EXPECT_EQ(factory->QueryInterface(&com::IID_IClassFactory, nullptr), com::E_POINTER);
  EXPECT_EQ(factory->CreateInstance(nullptr, &platform::shell::IID_ICopyHookW, nullptr), com::E_POINTER);
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(factory, &platform::shell::IID_ICopyHookW, &object), com::CLASS_E_NOAGGREGATION);
  EXPECT_EQ(object, nullptr);
  object = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->QueryInterface(&platform::shell::IID_ICopyHookW, &object), com::E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);

  ::setenv("ZX_SKYFOLD_PROBE_PORTS", fmt::format("{},{},{}", Closed(), Closed(), Closed()).c_str(), 1);
  // A hook asked for an interface it lacks is freed at once, its client closed.
  EXPECT_EQ(factory->CreateInstance(nullptr, &com::IID_IClassFactory, &object), com::E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(LiveCopyHookObjects().load(), 0);
  EXPECT_EQ(platform::winhttp::testing::OpenHandles(), 0);
  ASSERT_EQ(factory->CreateInstance(nullptr, &com::IID_IUnknown, &object), 0);
  auto* unknown = static_cast<com::IUnknown*>(object);
  void* hook = nullptr;
  EXPECT_EQ(unknown->QueryInterface(&platform::shell::IID_ICopyHookW, nullptr), com::E_POINTER);
  EXPECT_EQ(unknown->QueryInterface(&com::IID_IClassFactory, &hook), com::E_NOINTERFACE);
  ASSERT_EQ(unknown->QueryInterface(&platform::shell::IID_ICopyHookW, &hook), 0);
  EXPECT_EQ(static_cast<platform::shell::ICopyHookW*>(hook)->CopyCallback(nullptr, 0, 0, nullptr, 0, nullptr, 0),
            static_cast<platform::shell::UINT>(platform::shell::IDYES));
  static_cast<platform::shell::ICopyHookW*>(hook)->Release();
  unknown->Release();
  factory->Release();
  EXPECT_EQ(LiveCopyHookObjects().load(), 0);
  ::unsetenv("ZX_SKYFOLD_PROBE_PORTS");
}

namespace reg = platform::registry;

const std::string kHookKey = "Directory\\shellex\\CopyHookHandlers\\ZembrixCopyHookHandler";
const std::string kClassKey = "CLSID\\" + kClass;
const std::string kApprovedKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";

// The registration entry points on a registry file that the test and com_explorer share.
class CopyHookRegistration : public CopyHookLibrary {
 protected:
  static void MakeKey(reg::HKEY root, const std::string& path) {
    reg::HKEY key = nullptr;
    ASSERT_EQ(reg::RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, reg::KEY_ALL_ACCESS, nullptr, &key, nullptr), 0)
        << path;
    reg::RegCloseKey(key);
  }
  static void Approve(const std::string& clsid) {
    reg::HKEY key = nullptr;
    ASSERT_EQ(reg::RegCreateKeyExA(reg::HKEY_LOCAL_MACHINE, kApprovedKey.c_str(), 0, nullptr, 0, reg::KEY_ALL_ACCESS,
                                   nullptr, &key, nullptr),
              0);
    const std::string text = "Zembrix copy hook";
    EXPECT_EQ(reg::RegSetValueExA(key, clsid.c_str(), 0, reg::REG_SZ, reinterpret_cast<const reg::BYTE*>(text.c_str()),
                                  static_cast<reg::DWORD>(text.size() + 1)),
              0);
    reg::RegCloseKey(key);
  }
  static bool KeyThere(const std::string& path) {
    reg::HKEY key = nullptr;
    if (reg::RegOpenKeyExA(reg::HKEY_CLASSES_ROOT, path.c_str(), 0, reg::KEY_READ, &key) != 0) return false;
    reg::RegCloseKey(key);
    return true;
  }
  static bool Approved(const std::string& clsid) {
    reg::HKEY key = nullptr;
    if (reg::RegOpenKeyExA(reg::HKEY_LOCAL_MACHINE, kApprovedKey.c_str(), 0, reg::KEY_READ, &key) != 0) return false;
    const bool there = reg::RegQueryValueExA(key, clsid.c_str(), nullptr, nullptr, nullptr, nullptr) == 0;
    reg::RegCloseKey(key);
    return there;
  }
  // The five entries, with neighbours that are not the hook's.
  static void RegisterEverything() {
    MakeKey(reg::HKEY_CLASSES_ROOT, kHookKey);
    MakeKey(reg::HKEY_CLASSES_ROOT, "Directory\\shellex\\CopyHookHandlers\\Another");
    MakeKey(reg::HKEY_CLASSES_ROOT, kClassKey + "\\LocalServer32");
    MakeKey(reg::HKEY_CLASSES_ROOT, kClassKey + "\\InprocServer32");
    Approve(kClass);
    Approve(kOtherClass);
  }
  static int AssociationNotices() {
    int n = 0;
    for (const auto& call : platform::shell::testing::RecordedShellCalls()) {
      if (call.call == "SHChangeNotify" && call.event == platform::shell::SHCNE_ASSOCCHANGED &&
          call.flags == platform::shell::SHCNF_IDLIST) {
        ++n;
      }
    }
    return n;
  }

  static inline const std::string kOtherClass = "{11111111-2222-3333-4444-555555555555}";
  reg::testing::TestRegistry registry;
};

TEST_F(CopyHookRegistration, BothEntryPointsRemoveTheFiveEntriesAndTellTheShell) {
  for (const std::string step : {"register", "unregister"}) {
    SCOPED_TRACE(step);
    platform::shell::testing::ClearShellRecord();
    RegisterEverything();
    auto run = Explorer({step});
    EXPECT_EQ(run.out, step + " 0x00000000\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(KeyThere(kHookKey));
    EXPECT_FALSE(Approved(kClass));
    EXPECT_FALSE(KeyThere(kClassKey + "\\LocalServer32"));
    EXPECT_FALSE(KeyThere(kClassKey + "\\InprocServer32"));
    EXPECT_FALSE(KeyThere(kClassKey));
    EXPECT_TRUE(KeyThere("Directory\\shellex\\CopyHookHandlers\\Another"));
    EXPECT_TRUE(Approved(kOtherClass));
    EXPECT_EQ(AssociationNotices(), 1);
  }
}

TEST_F(CopyHookRegistration, AClassKeyWithAnotherSubkeyStaysAndTheRestGoes) {
  RegisterEverything();
  MakeKey(reg::HKEY_CLASSES_ROOT, kClassKey + "\\Implemented Categories");
  auto run = Explorer({"register"});
  EXPECT_EQ(run.out, "register 0x00000000\n");
  EXPECT_TRUE(KeyThere(kClassKey + "\\Implemented Categories"));
  EXPECT_FALSE(KeyThere(kClassKey + "\\LocalServer32"));
  EXPECT_FALSE(KeyThere(kClassKey + "\\InprocServer32"));
  EXPECT_FALSE(KeyThere(kHookKey));
  EXPECT_FALSE(Approved(kClass));
  EXPECT_EQ(AssociationNotices(), 1);
}

TEST_F(CopyHookRegistration, AStandardUserLeavesTheMachineApprovalAndStillSucceeds) {
  RegisterEverything();
  auto run = Explorer({"unregister"}, {"ZX_ADMIN=0"});
  EXPECT_EQ(run.out, "unregister 0x00000000\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(Approved(kClass));
  EXPECT_EQ(AssociationNotices(), 1);
}

TEST_F(CopyHookRegistration, OnAnEmptyRegistryBothSucceedAndStillTellTheShell) {
  auto run = Explorer({"register", "unregister"});
  EXPECT_EQ(run.out, "register 0x00000000\nunregister 0x00000000\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(AssociationNotices(), 2);
}

}  // namespace copy_hook_test
}  // namespace zx::shell_extension
