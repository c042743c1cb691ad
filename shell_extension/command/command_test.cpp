#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/net/form.hpp"
#include "common/net/http_server.hpp"
#include "common/net/test_ports.hpp"
#include "common/test_hooks.hpp"
#include "platform/shell/clipboard.hpp"
#include "platform/shell/debug_output.hpp"
#include "platform/shell/shell_record.hpp"
#include "platform/win32/testing.hpp"
#include "shell_extension/client/form_body.hpp"
#include "shell_extension/command/live_objects.hpp"
#include "shell_extension/command/win11_shell_extension.hpp"

namespace zx::shell_extension {
namespace {

namespace sh = platform::shell;
namespace com = platform::com;
using platform::win32::testing::TempWindows;

const std::string kRoot = "sync/Zembrix-alice@example.com";

// The provider's placeholder routes over a table of paths the test fills: a path it does not
// hold is answered 500, as the provider answers a path that is no placeholder.
class Provider {
 public:
  Provider() {
    server_.Handle("PUT", "/ping", [](const net::HttpRequest&) { return net::HttpResponse::Text(200, "pong"); });
    server_.Handle("PUT", "/shellextension/placeholder/info/get", [this](const net::HttpRequest& r) {
      auto [user, path] = Fields(r);
      std::lock_guard lock(mu_);
      asked_.push_back(path);
      auto it = entries_.find(path);
      if (user.empty() || it == entries_.end()) return net::HttpResponse::Text(500, "failed to get placeholder info for path " + path);
      return net::HttpResponse::Json(200, it->second.dump() + "\n");
    });
    for (const char* route : {"lock", "unlock"}) {
      server_.Handle("PUT", fmt::format("/shellextension/placeholder/file/{}", route), [this, route](const net::HttpRequest& r) {
        auto [user, path] = Fields(r);
        std::lock_guard lock(mu_);
        changed_.push_back(std::string(route) + " " + path);
        if (auto it = entries_.find(path); it != entries_.end()) it->second["IsLocked"] = std::string(route) == "lock";
        return net::HttpResponse::Text(200, "");
      });
    }
    EXPECT_TRUE(server_.Start().has_value());
  }
  void Put(const std::string& path, nlohmann::json entry) {
    std::lock_guard lock(mu_);
    entries_[path] = std::move(entry);
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::vector<std::string> changed() {
    std::lock_guard lock(mu_);
    return changed_;
  }
  std::uint16_t port() const { return server_.port(); }

 private:
  static std::pair<std::string, std::string> Fields(const net::HttpRequest& r) {
    std::string user, path;
    auto form = net::ParseBodyForm(r);
    if (!form) return {};
    for (const auto& [k, v] : form->values) {
      if (k == "user_id") user = v;
      if (k == "path") path = v;
    }
    return {user, path};
  }
  std::mutex mu_;
  std::map<std::string, nlohmann::json> entries_;
  std::vector<std::string> asked_, changed_;
  net::HttpServer server_;
};

nlohmann::json File(const std::string& name, bool locked = false) {
  return {{"ViewURL", "https://drive.example/view/" + name}, {"ShareURL", ""},
          {"CopyLinkURL", "https://drive.example/link/" + name}, {"IsLocked", locked},
          {"LockedBy", locked ? "bob" : ""}, {"FSType", "file"}};
}
nlohmann::json Folder(const std::string& name, bool shareable = true) {
  return {{"ViewURL", "https://drive.example/view/" + name},
          {"ShareURL", shareable ? "https://drive.example/share/" + name : ""},
          {"CopyLinkURL", "https://drive.example/link/" + name}, {"IsLocked", false}, {"LockedBy", ""}, {"FSType", "folder"}};
}

std::string Utf8(const char16_t* text) { return Utf8Of(text); }

class Command : public ::testing::Test {
 protected:
  void SetUp() override {
    ZX_NEEDS_TEST_HOOK("ZX_SKYFOLD_PROBE_PORTS");
    std::filesystem::create_directories(win.N(kRoot + "/Docs"));
    std::filesystem::create_directories(win.N(kRoot + "/Zembrix Downloads"));
    for (const char* f : {"a.txt", "b.txt"}) win.volumes().Put(kRoot + "/" + f, "x");
    provider.Put(Win(""), Folder("root", false));
    provider.Put(Win("a.txt"), File("a"));
    provider.Put(Win("b.txt"), File("b"));
    provider.Put(Win("Docs"), Folder("docs"));
    provider.Put(Win("Zembrix Downloads"), Folder("downloads", false));
    ::setenv("ZX_SKYFOLD_PROBE_PORTS",
             fmt::format("{},{},{}", net::testing::ClosedLoopbackPort(), provider.port(), net::testing::ClosedLoopbackPort()).c_str(), 1);
    command = NewWin11ShellExtension();
  }
  void TearDown() override {
    if (command != nullptr) command->Release();
    ::unsetenv("ZX_SKYFOLD_PROBE_PORTS");
    EXPECT_EQ(LiveObjects().load(), 0);
  }
  // C:\sync\Zembrix-alice@example.com\<rel>, without a trailing separator for the root itself.
  static std::string Win(const std::string& rel) {
    auto w = TempWindows::W(rel.empty() ? kRoot : kRoot + "/" + rel);
    return Utf8Of(w);
  }
  static sh::IShellItemArray* Items(const std::vector<std::optional<std::string>>& paths) {
    std::vector<std::optional<std::u16string>> wide;
    for (const auto& p : paths) wide.push_back(p ? std::optional(WideOf(*p)) : std::nullopt);
    return sh::ShellItemArrayOf(wide);
  }
  // The entry's state for the selection, then the titles it offers.
  std::pair<sh::EXPCMDSTATE, std::vector<std::string>> Menu(const std::vector<std::optional<std::string>>& paths,
                                                            bool okToBeSlow = true) {
    auto* items = Items(paths);
    sh::EXPCMDSTATE state = 99;
    EXPECT_EQ(command->GetState(items, okToBeSlow, &state), 0);
    items->Release();
    return {state, Titles()};
  }
  std::vector<std::string> Titles() {
    std::vector<std::string> titles;
    sh::IEnumExplorerCommand* list = nullptr;
    EXPECT_EQ(command->EnumSubCommands(&list), 0);
    sh::IExplorerCommand* sub = nullptr;
    while (list->Next(1, &sub, nullptr) == 0) {
      char16_t* title = nullptr;
      EXPECT_EQ(sub->GetTitle(nullptr, &title), 0);
      titles.push_back(Utf8(title));
      com::CoTaskMemFree(title);
      sub->Release();
    }
    list->Release();
    return titles;
  }
  // Runs the offered sub-command of that title on the selection.
  void Invoke(const std::string& title, const std::vector<std::optional<std::string>>& paths) {
    auto* items = Items(paths);
    sh::EXPCMDSTATE state = 0;
    command->GetState(items, true, &state);
    sh::IEnumExplorerCommand* list = nullptr;
    ASSERT_EQ(command->EnumSubCommands(&list), 0);
    sh::IExplorerCommand* sub = nullptr;
    bool found = false;
    while (list->Next(1, &sub, nullptr) == 0) {
      char16_t* t = nullptr;
      sub->GetTitle(nullptr, &t);
      if (Utf8(t) == title) {
        found = true;
        EXPECT_EQ(sub->Invoke(items, nullptr), 0);
      }
      com::CoTaskMemFree(t);
      sub->Release();
    }
    list->Release();
    items->Release();
    EXPECT_TRUE(found) << title;
  }
  std::vector<std::string> Executed() {
    std::vector<std::string> urls;
    for (const auto& c : sh::testing::RecordedShellCalls()) {
      if (c.call == "ShellExecuteW") urls.push_back(c.verb + " " + c.item + " " + std::to_string(c.show));
    }
    return urls;
  }

  TempWindows win;
  Provider provider;
  sh::IExplorerCommand* command = nullptr;
};

using TitleList = std::vector<std::string>;
const TitleList kFileRows{"View in Browser", "Lock", "Copy Link", "Help"};
const TitleList kLockedFileRows{"View in Browser", "Unlock", "Copy Link", "Help"};
const TitleList kShareRows{"View in Browser", "Share", "Copy Link", "Help"};
const TitleList kFolderRows{"View in Browser", "Copy Link", "Help"};

TEST_F(Command, TheSelectionDecidesTheSubCommands) {
  provider.Put(Win("b.txt"), File("b", true));
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> paths;
    sh::EXPCMDSTATE state;
    TitleList titles;
  };
  const Case cases[] = {
      {"files, first not locked", {Win("a.txt"), Win("b.txt")}, sh::ECS_ENABLED, kFileRows},
      {"files, first locked", {Win("b.txt"), Win("a.txt")}, sh::ECS_ENABLED, kLockedFileRows},
      {"a folder in the sync root", {Win("Docs")}, sh::ECS_ENABLED, kShareRows},
      {"the sync root itself", {Win("")}, sh::ECS_ENABLED, kFolderRows},
      {"a folder without a share link", {Win("Zembrix Downloads")}, sh::ECS_ENABLED, kFolderRows},
      {"a file and a folder", {Win("a.txt"), Win("Docs")}, sh::ECS_ENABLED, kFolderRows},
      {"two folders", {Win("Docs"), Win("Zembrix Downloads")}, sh::ECS_ENABLED, kFolderRows},
      {"an item the provider does not know", {Win("none.txt")}, sh::ECS_HIDDEN, {}},
      {"virtual items only", {std::nullopt, std::nullopt}, sh::ECS_HIDDEN, {}},
      {"a virtual item before a file", {std::nullopt, Win("a.txt")}, sh::ECS_ENABLED, kFileRows},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [state, titles] = Menu(c.paths);
    EXPECT_EQ(state, c.state);
    // A hidden entry's enumerator is the empty selection's: the file rows with no links.
    if (c.state == sh::ECS_ENABLED) {
      EXPECT_EQ(titles, c.titles);
    }
  }
}

TEST_F(Command, TheProviderIsNotAskedWhenExplorerMayNotWait) {
  auto [state, titles] = Menu({Win("a.txt")}, false);
  EXPECT_EQ(state, sh::ECS_HIDDEN);
  EXPECT_TRUE(provider.asked().empty());
  EXPECT_EQ(titles, kFileRows) << "the empty selection's rows";
}

TEST_F(Command, WithoutTheProviderTheEntryIsHidden) {
  ::setenv("ZX_SKYFOLD_PROBE_PORTS", fmt::format("{},{},{}", net::testing::ClosedLoopbackPort(),
                                                 net::testing::ClosedLoopbackPort(), net::testing::ClosedLoopbackPort()).c_str(), 1);
  EXPECT_EQ(Menu({Win("a.txt")}).first, sh::ECS_HIDDEN);
}

TEST_F(Command, ShareAsksAboutTheSyncRootToo) {
  Menu({Win("Docs")});
  EXPECT_EQ(provider.asked(), (std::vector<std::string>{Win("Docs"), Win("")}));
}

TEST_F(Command, LockAndUnlockChangeOnlyTheFilesThatNeedIt) {
  provider.Put(Win("b.txt"), File("b", true));
  Invoke("Lock", {Win("a.txt"), Win("b.txt")});
  EXPECT_EQ(provider.changed(), (std::vector<std::string>{"lock " + Win("a.txt")}));
  // Both are locked now; the first's unlock offers itself and unlocks every locked one.
  provider.Put(Win("a.txt"), File("a", true));
  provider.Put(Win("b.txt"), File("b", false));
  Invoke("Unlock", {Win("a.txt"), Win("b.txt")});
  EXPECT_EQ(provider.changed(), (std::vector<std::string>{"lock " + Win("a.txt"), "unlock " + Win("a.txt")}));
}

TEST_F(Command, ViewShareCopyAndHelpUseTheFirstItemsLinks) {
  Invoke("View in Browser", {Win("a.txt"), Win("Docs")});
  Invoke("Share", {Win("Docs")});
  Invoke("Help", {Win("Docs")});
  EXPECT_EQ(Executed(), (std::vector<std::string>{"open https://drive.example/view/a 1", "open https://drive.example/share/docs 1",
                                                  fmt::format("open https://{}/support-page/ 1", ZX_SHELLEXT_SUPPORT_HOST)}));
  Invoke("Copy Link", {Win("a.txt")});
  EXPECT_EQ(sh::testing::ClipboardText(), u"https://drive.example/link/a");
}

TEST_F(Command, OnlyWebAddressesAreOpenedOrCopied) {
  sh::testing::SetClipboardText(u"kept");
  for (const char* url : {"file:///C:/Windows/System32/calc.exe", "C:\\Windows\\System32\\calc.exe", "ms-settings:privacy",
                          "https://user:secret@drive.example/x", "javascript:alert(1)"}) {
    SCOPED_TRACE(url);
    auto entry = File("a");
    entry["ViewURL"] = url;
    entry["CopyLinkURL"] = url;
    provider.Put(Win("a.txt"), entry);
    Invoke("View in Browser", {Win("a.txt")});
    Invoke("Copy Link", {Win("a.txt")});
  }
  EXPECT_TRUE(Executed().empty());
  EXPECT_EQ(sh::testing::ClipboardText(), u"kept");
  int refused = 0;
  for (const auto& line : sh::testing::DebugLines()) refused += line.starts_with("[Zembrix] Refused to open a link") ? 1 : 0;
  EXPECT_EQ(refused, 10);
}

TEST_F(Command, ThePageOpenedIsTheURLAsParsedNotTheTextAroundIt) {
  auto entry = File("a");
  entry["ViewURL"] = " https://drive.example/view/a\r\n";
  provider.Put(Win("a.txt"), entry);
  Invoke("View in Browser", {Win("a.txt")});
  EXPECT_EQ(Executed(), std::vector<std::string>{"open https://drive.example/view/a 1"});
}

TEST_F(Command, AFailedAllocationLeavesTheClipboardAsItWas) {
  sh::testing::SetClipboardText(u"the user's text");
  const long blocks = sh::testing::LiveGlobalBlocks();
  sh::testing::FailNextGlobalAlloc();
  Invoke("Copy Link", {Win("a.txt")});
  EXPECT_EQ(sh::testing::ClipboardText(), u"the user's text");
  EXPECT_EQ(sh::testing::LiveGlobalBlocks(), blocks);
  // A clipboard held open elsewhere: the block is not lost either.
  ASSERT_TRUE(sh::OpenClipboard(nullptr));
  Invoke("Copy Link", {Win("a.txt")});
  sh::CloseClipboard();
  EXPECT_EQ(sh::testing::ClipboardText(), u"the user's text");
  EXPECT_EQ(sh::testing::LiveGlobalBlocks(), blocks);
}

TEST_F(Command, TheEnumeratorMovesSkipsAndClones) {
  Menu({Win("a.txt")});
  sh::IEnumExplorerCommand* list = nullptr;
  ASSERT_EQ(command->EnumSubCommands(&list), 0);
  sh::IExplorerCommand* got[8] = {};
  platform::win32::ULONG fetched = 99;
  EXPECT_EQ(list->Next(3, got, &fetched), 0);
  EXPECT_EQ(fetched, 3u);
  for (platform::win32::ULONG i = 0; i < fetched; ++i) got[i]->Release();
  EXPECT_EQ(list->Skip(2), 1) << "past the end";
  sh::IEnumExplorerCommand* copy = nullptr;
  ASSERT_EQ(list->Clone(&copy), 0);
  EXPECT_EQ(list->Next(5, got, &fetched), 1);
  EXPECT_EQ(fetched, 1u);
  com::GUID name{};
  EXPECT_EQ(got[0]->GetCanonicalName(&name), 0);
  EXPECT_TRUE(com::SameId(name, com::GUID{0x755E49FB, 0x99C9, 0x4328, {0xB9, 0x91, 0x4B, 0xA1, 0x46, 0xE7, 0xAC, 0xC6}}));
  char16_t* text = nullptr;
  EXPECT_EQ(got[0]->GetToolTip(nullptr, &text), 0);
  EXPECT_EQ(Utf8(text), "Get help for file operations");
  com::CoTaskMemFree(text);
  EXPECT_EQ(got[0]->GetIcon(nullptr, &text), static_cast<com::HRESULT>(0x80004001));
  EXPECT_EQ(got[0]->GetTitle(nullptr, nullptr), static_cast<com::HRESULT>(0x80070057));
  got[0]->Release();
  // The copy is at the same place, with objects of its own.
  EXPECT_EQ(copy->Next(1, got, nullptr), 0);
  text = nullptr;
  got[0]->GetTitle(nullptr, &text);
  EXPECT_EQ(Utf8(text), "Help");
  com::CoTaskMemFree(text);
  got[0]->Release();
  EXPECT_EQ(copy->Reset(), 0);
  EXPECT_EQ(copy->Skip(4), 0);
  copy->Release();
  list->Release();
  EXPECT_EQ(com::testing::LiveTaskMemBlocks(), 0);
}

TEST_F(Command, TheEntryItselfNamesAndShowsItself) {
  char16_t* text = nullptr;
  ASSERT_EQ(command->GetTitle(nullptr, &text), 0);
  EXPECT_EQ(Utf8(text), "Zembrix");
  com::CoTaskMemFree(text);
  ASSERT_EQ(command->GetToolTip(nullptr, &text), 0);
  EXPECT_EQ(Utf8(text), "Zembrix skyfold actions");
  com::CoTaskMemFree(text);
  ASSERT_EQ(command->GetIcon(nullptr, &text), 0);
  EXPECT_TRUE(Utf8(text).ends_with("zxicons.dll,-101")) << Utf8(text);
  com::CoTaskMemFree(text);
  sh::EXPCMDFLAGS flags = 0;
  command->GetFlags(&flags);
  EXPECT_EQ(flags, sh::ECF_HASSUBCOMMANDS);
  EXPECT_EQ(command->Invoke(nullptr, nullptr), 0);
  auto calls = sh::testing::RecordedShellCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().call, "MessageBoxW");
  EXPECT_EQ(calls.back().item, "Zembrix menu item was clicked!");
  EXPECT_EQ(calls.back().parameters, "Zembrix Shell Extension");
  EXPECT_EQ(command->EnumSubCommands(nullptr), static_cast<com::HRESULT>(0x80070057));

  sh::IObjectWithSite* site = nullptr;
  ASSERT_EQ(command->QueryInterface(&sh::IID_IObjectWithSite, reinterpret_cast<void**>(&site)), 0);
  void* got = nullptr;
  EXPECT_EQ(site->GetSite(&com::IID_IUnknown, &got), static_cast<com::HRESULT>(0x80004005));
  sh::IShellItemArray* anything = sh::ShellItemArrayOf({});
  EXPECT_EQ(site->SetSite(anything), 0);
  EXPECT_EQ(site->GetSite(&sh::IID_IShellItemArray, &got), 0);
  EXPECT_EQ(got, anything);
  static_cast<sh::IShellItemArray*>(got)->Release();
  site->SetSite(nullptr);
  anything->Release();
  site->Release();
  EXPECT_EQ(com::testing::LiveTaskMemBlocks(), 0);
}

}  // namespace
}  // namespace zx::shell_extension
