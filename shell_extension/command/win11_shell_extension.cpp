#include "shell_extension/command/win11_shell_extension.hpp"

#include <atomic>
#include <new>
#include <string>

#include "platform/shell/message_box.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/library.hpp"
#include "platform/win32/wide.hpp"
#include "shell_extension/client/debug_line.hpp"
#include "shell_extension/client/skyfold_http_client.hpp"
#include "shell_extension/command/command_enumerator.hpp"
#include "shell_extension/command/live_objects.hpp"
#include "shell_extension/command/selection.hpp"
#include "shell_extension/command/sub_command_table.hpp"

namespace zx::shell_extension {
namespace {

namespace com = platform::com;
namespace sh = platform::shell;
namespace w32 = platform::win32;
using com::HRESULT;

// "<folder of this program>\zxicons.dll,-101", cut at 269 characters.
std::u16string IconText() {
  char exe[4096];
  const w32::DWORD length = w32::GetModuleFileNameA(nullptr, exe, sizeof exe);
  if (length == 0 || length >= sizeof exe) return u"shell32.dll,-16826";
  std::string path(exe, length);
  const auto cut = path.find_last_of("\\/");
  const char separator = cut == std::string::npos ? '\\' : path[cut];
  std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut);
  std::u16string text = w32::ToWide(folder + separator + "zxicons.dll,-101").value_or(u"shell32.dll,-16826");
  if (text.size() > 269) text.resize(269);
  return text;
}

class CWin11ShellExtension;

// The same object seen as its site-holding interface.
class SiteHolder final : public sh::IObjectWithSite {
 public:
  explicit SiteHolder(CWin11ShellExtension& owner) : owner_(owner) {}
  virtual ~SiteHolder() = default;
  HRESULT QueryInterface(com::REFIID riid, void** out) override;
  w32::ULONG AddRef() override;
  w32::ULONG Release() override;
  HRESULT SetSite(com::IUnknown* site) override;
  HRESULT GetSite(com::REFIID riid, void** out) override;

 private:
  CWin11ShellExtension& owner_;
};

class CWin11ShellExtension final : public sh::IExplorerCommand {
 public:
  CWin11ShellExtension() { LiveObjects().fetch_add(1); }
  virtual ~CWin11ShellExtension() {
    if (site_ != nullptr) site_->Release();
    LiveObjects().fetch_sub(1);
  }

  HRESULT QueryInterface(com::REFIID riid, void** out) override {
    if (out == nullptr) return com::E_POINTER;
    if (com::SameId(*riid, com::IID_IUnknown) || com::SameId(*riid, sh::IID_IExplorerCommand)) {
      AddRef();
      *out = static_cast<sh::IExplorerCommand*>(this);
      return w32::S_OK;
    }
    if (com::SameId(*riid, sh::IID_IObjectWithSite)) {
      AddRef();
      *out = static_cast<sh::IObjectWithSite*>(&siteHolder_);
      return w32::S_OK;
    }
    *out = nullptr;
    return com::E_NOINTERFACE;
  }
  w32::ULONG AddRef() override { return refs_.fetch_add(1) + 1; }
  w32::ULONG Release() override {
    const w32::ULONG left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }

  HRESULT GetTitle(sh::IShellItemArray*, w32::LPWSTR* name) override { return com::SHStrDupW(u"Zembrix", name); }
  HRESULT GetIcon(sh::IShellItemArray*, w32::LPWSTR* icon) override {
    return com::SHStrDupW(IconText().c_str(), icon);
  }
  HRESULT GetToolTip(sh::IShellItemArray*, w32::LPWSTR* tip) override {
    return com::SHStrDupW(u"Zembrix skyfold actions", tip);
  }
  HRESULT GetCanonicalName(com::GUID* name) override {
    if (name != nullptr) *name = CLSID_Win11ShellExtension;
    return w32::S_OK;
  }
  HRESULT GetState(sh::IShellItemArray* items, w32::BOOL okToBeSlow, sh::EXPCMDSTATE* state) override {
    if (state != nullptr) *state = sh::ECS_HIDDEN;
    if (!okToBeSlow || items == nullptr) return w32::S_OK;
    if (w32::FAILED(RefreshSelectionState(items)) || !infoLoaded_) return w32::S_OK;
    const auto ids = BuildSubCommandList(selectionHasFolder_, shareBlocked_, selectedPaths_.size(), firstItemInfo_);
    if (!ids.empty() && state != nullptr) *state = sh::ECS_ENABLED;
    return w32::S_OK;
  }
  HRESULT Invoke(sh::IShellItemArray*, void*) override {
    sh::MessageBoxW(nullptr, u"Zembrix menu item was clicked!", u"Zembrix Shell Extension", sh::MB_OK | sh::MB_ICONINFORMATION);
    return w32::S_OK;
  }
  HRESULT GetFlags(sh::EXPCMDFLAGS* flags) override {
    if (flags != nullptr) *flags = sh::ECF_HASSUBCOMMANDS;
    return w32::S_OK;
  }
  HRESULT EnumSubCommands(sh::IEnumExplorerCommand** commands) override {
    if (commands == nullptr) return w32::E_INVALIDARG;
    *commands = nullptr;
    sh::IEnumExplorerCommand* made = NewCommandEnumerator(
        {.hasFolder = selectionHasFolder_, .shareBlocked = shareBlocked_, .pathCount = selectedPaths_.size(),
         .info = firstItemInfo_});
    if (made == nullptr) {
      DebugLine(u"[Zembrix] ERROR: Failed to create command enumerator\n");
      return w32::E_OUTOFMEMORY;
    }
    HRESULT hr = made->QueryInterface(&sh::IID_IEnumExplorerCommand, reinterpret_cast<void**>(commands));
    made->Release();
    if (w32::FAILED(hr)) DebugLine(u"[Zembrix] ERROR: EnumSubCommands QueryInterface failed\n");
    return hr;
  }

  HRESULT SetSite(com::IUnknown* site) {
    if (site_ != nullptr) site_->Release();
    site_ = site;
    if (site_ != nullptr) site_->AddRef();
    return w32::S_OK;
  }
  HRESULT GetSite(com::REFIID riid, void** out) {
    if (out == nullptr) return w32::E_INVALIDARG;
    *out = nullptr;
    if (site_ == nullptr) return w32::E_FAIL;
    return site_->QueryInterface(riid, out);
  }

 private:
  HRESULT RefreshSelectionState(sh::IShellItemArray* items) {
    if (items == nullptr) return w32::E_INVALIDARG;
    selectedPaths_.clear();
    infoLoaded_ = false;
    shareBlocked_ = false;
    firstItemInfo_ = PlaceholderInfo{};
    Selection selection;
    if (HRESULT hr = ReadSelection(items, selection); w32::FAILED(hr)) return hr;
    selectedPaths_ = std::move(selection.paths);
    selectionHasFolder_ = selection.hasFolder;
    if (selectedPaths_.empty()) return w32::S_OK;
    SkyfoldHttpClient client;
    PlaceholderInfo info;
    if (!client.Initialize() || !client.GetPlaceholderInfo(selectedPaths_.front(), info)) return w32::S_OK;
    infoLoaded_ = true;
    firstItemInfo_ = info;
    if (selectionHasFolder_) {
      const std::u16string& first = selectedPaths_.front();
      const std::u16string parent = ParentOf(first);
      PlaceholderInfo parentInfo;
      shareBlocked_ = !ParentMayHoldShares(first, parent) || !client.GetPlaceholderInfo(parent, parentInfo);
    }
    return w32::S_OK;
  }

  std::atomic<w32::ULONG> refs_{1};
  SiteHolder siteHolder_{*this};
  com::IUnknown* site_ = nullptr;
  std::vector<std::u16string> selectedPaths_;
  bool selectionHasFolder_ = false;
  bool infoLoaded_ = false;
  bool shareBlocked_ = false;
  PlaceholderInfo firstItemInfo_;
};

HRESULT SiteHolder::QueryInterface(com::REFIID riid, void** out) { return owner_.QueryInterface(riid, out); }
w32::ULONG SiteHolder::AddRef() { return owner_.AddRef(); }
w32::ULONG SiteHolder::Release() { return owner_.Release(); }
HRESULT SiteHolder::SetSite(com::IUnknown* site) { return owner_.SetSite(site); }
HRESULT SiteHolder::GetSite(com::REFIID riid, void** out) { return owner_.GetSite(riid, out); }

}  // namespace

sh::IExplorerCommand* NewWin11ShellExtension() { return new (std::nothrow) CWin11ShellExtension(); }

}  // namespace zx::shell_extension
