// "rstrtmgr.dll" as the loader serves it, and the process calls it adds to "kernel32.dll". The
// anchor keeps the tables in every program that links the package.

#include "platform/restartmgr/process.hpp"
#include "platform/restartmgr/restartmgr.hpp"
#include "platform/win32/library.hpp"

extern "C" const int zx_restartmgr_exports = 0;

namespace zx::platform::restartmgr {
namespace {

using win32::ExportOf;

const bool kRegistered = [] {
  static const win32::Export rstrtmgr[] = {
      ExportOf("RmStartSession", &RmStartSession),   ExportOf("RmEndSession", &RmEndSession),
      ExportOf("RmRegisterResources", &RmRegisterResources), ExportOf("RmGetList", &RmGetList),
      ExportOf("RmShutdown", &RmShutdown),           ExportOf("RmRestart", &RmRestart),
  };
  static const win32::Export kernel32[] = {
      ExportOf("OpenProcess", &OpenProcess),
      ExportOf("QueryFullProcessImageNameW", &QueryFullProcessImageNameW),
  };
  win32::RegisterSystemLibrary(u"rstrtmgr.dll", rstrtmgr);
  win32::RegisterSystemLibrary(u"kernel32.dll", kernel32);
  return true;
}();

}  // namespace
}  // namespace zx::platform::restartmgr
