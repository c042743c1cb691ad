#include "shell_extension/command/sub_command.hpp"

#include <new>
#include <string>

#include "platform/win32/error.hpp"
#include "shell_extension/command/actions.hpp"
#include "shell_extension/command/live_objects.hpp"
#include "shell_extension/command/selection.hpp"
#include "shell_extension/command/sub_command_table.hpp"

namespace zx::shell_extension {
namespace {

namespace com = platform::com;
namespace sh = platform::shell;
namespace w32 = platform::win32;
using com::HRESULT;

HRESULT CopyText(const std::u16string& text, w32::LPWSTR* out) {
  if (out == nullptr) return w32::E_INVALIDARG;
  return com::SHStrDupW(text.c_str(), out);
}

class CZembrixSubCommand final : public com::UnknownOf<sh::IExplorerCommand, &sh::IID_IExplorerCommand> {
 public:
  CZembrixSubCommand(int id, const PlaceholderInfo& info)
      : id_(id), title_(kSubCommands[id].title), tooltip_(kSubCommands[id].tooltip), info_(info) {
    LiveObjects().fetch_add(1);
  }
  ~CZembrixSubCommand() override { LiveObjects().fetch_sub(1); }

  HRESULT GetTitle(sh::IShellItemArray*, w32::LPWSTR* name) override { return CopyText(title_, name); }
  HRESULT GetToolTip(sh::IShellItemArray*, w32::LPWSTR* tip) override { return CopyText(tooltip_, tip); }
  HRESULT GetIcon(sh::IShellItemArray*, w32::LPWSTR* icon) override {
    if (icon == nullptr) return w32::E_INVALIDARG;
    const std::u16string text = kSubCommands[id_].icon;
    if (text.find(u".dll") == std::u16string::npos) return com::E_NOTIMPL;
    return com::SHStrDupW(text.c_str(), icon);
  }
  HRESULT GetCanonicalName(com::GUID* name) override {
    if (name == nullptr) return w32::E_INVALIDARG;
    *name = kSubCommands[id_].canonicalName;
    return w32::S_OK;
  }
  HRESULT GetState(sh::IShellItemArray*, w32::BOOL, sh::EXPCMDSTATE* state) override {
    if (state != nullptr) *state = sh::ECS_ENABLED;
    return w32::S_OK;
  }
  HRESULT Invoke(sh::IShellItemArray* items, void*) override {
    if (items == nullptr) return w32::E_INVALIDARG;
    Selection selection;
    if (HRESULT hr = ReadSelection(items, selection); w32::FAILED(hr)) return hr;
    switch (id_) {
      case kFileView:
      case kFolderView: OpenWebPage(info_.ViewURL); break;
      case kFolderShare: OpenWebPage(info_.ShareURL); break;
      case kFileCopyLink:
      case kFolderCopyLink: CopyLinkToClipboard(info_.CopyLinkURL); break;
      case kFileHelp:
      case kFolderHelp: OpenWebPage(SupportPageUrl()); break;
      case kFileLock: LockSelectedItems(selection.paths); break;
      case kFileUnlock: UnlockSelectedItems(selection.paths); break;
      default: break;
    }
    return w32::S_OK;
  }
  HRESULT GetFlags(sh::EXPCMDFLAGS* flags) override {
    if (flags != nullptr) *flags = sh::ECF_DEFAULT;
    return w32::S_OK;
  }
  HRESULT EnumSubCommands(sh::IEnumExplorerCommand** commands) override {
    if (commands != nullptr) *commands = nullptr;
    return com::E_NOTIMPL;
  }

 private:
  int id_;
  std::u16string title_;
  std::u16string tooltip_;
  PlaceholderInfo info_;
};

}  // namespace

sh::IExplorerCommand* NewSubCommand(int id, const PlaceholderInfo& info) {
  if (id < 0 || id >= static_cast<int>(kSubCommands.size())) return nullptr;
  return new (std::nothrow) CZembrixSubCommand(id, info);
}

}  // namespace zx::shell_extension
