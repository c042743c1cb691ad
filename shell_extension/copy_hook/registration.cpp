#include "shell_extension/copy_hook/registration.hpp"

#include <iterator>
#include <string>
#include <string_view>

#include "platform/registry/registry.hpp"
#include "platform/shell/shellapi.hpp"
#include "platform/win32/error.hpp"
#include "shell_extension/copy_hook/copy_hook_factory.hpp"

namespace zx::shell_extension {
namespace {

namespace reg = platform::registry;

// The size of the buffer each key path is formatted into, its terminating zero included.
constexpr std::size_t kKeyPathBuffer = 260;
constexpr char16_t kApprovedKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";

// Deletes the key `before` + `name` + `after`, when its path fits the buffer.
void DeleteClassesKey(std::u16string_view before, std::u16string_view name, std::u16string_view after = u"") {
  const std::u16string path = std::u16string(before) + std::u16string(name) + std::u16string(after);
  if (path.size() < kKeyPathBuffer) (void)reg::RegDeleteKeyW(reg::HKEY_CLASSES_ROOT, path.c_str());
}

}  // namespace

platform::com::HRESULT RemoveCopyHookRegistration() {
  DeleteClassesKey(u"Directory\\shellex\\CopyHookHandlers\\", u"ZembrixCopyHookHandler");
  platform::win32::WCHAR clsid[64];
  if (platform::com::StringFromGUID2(CLSID_CopyHookHandler, clsid, static_cast<int>(std::size(clsid))) != 0) {
    reg::HKEY approved = nullptr;
    if (reg::RegOpenKeyExW(reg::HKEY_LOCAL_MACHINE, kApprovedKey, 0, reg::KEY_WRITE, &approved) == 0) {
      (void)reg::RegDeleteValueW(approved, clsid);
      reg::RegCloseKey(approved);
    }
    // The subkeys first: a key that still has subkeys is not deleted.
    DeleteClassesKey(u"CLSID\\", clsid, u"\\LocalServer32");
    DeleteClassesKey(u"CLSID\\", clsid, u"\\InprocServer32");
    DeleteClassesKey(u"CLSID\\", clsid);
  }
  platform::shell::SHChangeNotify(platform::shell::SHCNE_ASSOCCHANGED, platform::shell::SHCNF_IDLIST, nullptr,
                                  nullptr);
  return platform::win32::S_OK;
}

}  // namespace zx::shell_extension
