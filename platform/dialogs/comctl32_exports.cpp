// "comctl32.dll" as the loader serves it to every program: its task dialog comes with the common
// controls 6 declaration (UseCommonControls6). The anchor keeps the table in every program that
// links the package.

#include "platform/win32/library.hpp"

extern "C" const int zx_dialogs_comctl32_exports = 0;

namespace zx::platform::dialogs {
namespace {

const bool kRegistered = [] {
  win32::RegisterSystemLibrary(u"comctl32.dll", {});
  return true;
}();

}  // namespace
}  // namespace zx::platform::dialogs
