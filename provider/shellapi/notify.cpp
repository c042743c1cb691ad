#include "provider/shellapi/notify.hpp"

#include "platform/win32/wide.hpp"
#include "provider/kernel32/system_dll.hpp"
#include "provider/shellapi/shell32.hpp"
#include "provider/kernel32/win32_call.hpp"

namespace zx::skyfold::shellapi {
namespace {

using SHChangeNotifyProc = void(std::int32_t, std::uint32_t, const void*, const void*);

kernel32::ProcSlot procSHChangeNotify{0};

}  // namespace

kernel32::LazySystemDLL& shell32() {
  static kernel32::LazySystemDLL lib(u"shell32.dll");
  return lib;
}

zx::Status NotifyShellUpdateItem(std::string_view path) { return notifyShellChange(SHCNE_UPDATEITEM, path); }

zx::Status NotifyShellUpdateDirContent(std::string_view path) { return notifyShellChange(SHCNE_UPDATEDIR, path); }

zx::Status notifyShellChange(std::int32_t eventID, std::string_view path) {
  if (path.empty()) return zx::fail("path cannot be empty");
  auto wide = kernel32::WidePath(path);
  if (!wide) return zx::fail(wide.error().wrap("failed to convert path to UTF16"));
  auto notify = kernel32::Proc<SHChangeNotifyProc>(procSHChangeNotify, shell32(), "SHChangeNotify");
  notify(eventID, SHCNF_PATHW, wide->c_str(), nullptr);
  return {};
}

}  // namespace zx::skyfold::shellapi
