#include "shell_extension/command/selection.hpp"

#include "platform/com/com.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"

namespace zx::shell_extension {

namespace sh = platform::shell;
namespace w32 = platform::win32;

platform::com::HRESULT ReadSelection(sh::IShellItemArray* items, Selection& selection) {
  selection = Selection{};
  w32::DWORD count = 0;
  if (auto hr = items->GetCount(&count); w32::FAILED(hr)) return hr;
  for (w32::DWORD i = 0; i < count; ++i) {
    sh::IShellItem* item = nullptr;
    if (w32::FAILED(items->GetItemAt(i, &item)) || item == nullptr) continue;
    w32::LPWSTR name = nullptr;
    if (!w32::FAILED(item->GetDisplayName(sh::SIGDN_FILESYSPATH, &name)) && name != nullptr) {
      selection.paths.emplace_back(name);
      const w32::DWORD attributes = w32::GetFileAttributesW(name);
      if (attributes != w32::INVALID_FILE_ATTRIBUTES && (attributes & w32::FILE_ATTRIBUTE_DIRECTORY) != 0) {
        selection.hasFolder = true;
      }
      platform::com::CoTaskMemFree(name);
    }
    item->Release();
  }
  return w32::S_OK;
}

std::u16string ParentOf(std::u16string_view path) {
  const auto last = path.rfind(u'\\');
  if (last == std::u16string_view::npos || last == 0) return std::u16string(path);
  return std::u16string(path.substr(0, last));
}

bool ParentMayHoldShares(std::u16string_view path, std::u16string_view parent) {
  return !parent.empty() && parent != path && parent.size() >= 8 && parent.find(u"Zembrix-") != std::u16string_view::npos;
}

}  // namespace zx::shell_extension
