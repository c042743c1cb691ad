#include "platform/com/inproc_server.hpp"

#include <dlfcn.h>

#include "platform/win32/library.hpp"

namespace zx::platform::com::inproc {
namespace {

win32::HMODULE ModuleOf(void* handle) { return static_cast<win32::HMODULE>(handle); }

}  // namespace

Result<std::unique_ptr<ServerLibrary>> ServerLibrary::Load(const std::string& path) {
  // Every symbol bound now, as the loader binds a library's imports before its entry point runs;
  // nothing of it is offered to libraries loaded later. The mapping stays after the unload: the
  // library's own copies of the process-wide tables (loaded system libraries, class objects) are
  // made to last as long as the process.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail("cannot load " + path + ": " + (why != nullptr ? why : "unknown error"));
  }
  std::unique_ptr<ServerLibrary> library(new ServerLibrary(handle));
  if (auto entry = library->Export<DllMainProcedure>("DllMain");
      entry != nullptr && !entry(ModuleOf(handle), win32::DLL_PROCESS_ATTACH, nullptr)) {
    // A refused attach gets no detach.
    library->handle_ = nullptr;
    ::dlclose(handle);
    return fail(path + ": its entry point refused the process attach");
  }
  return library;
}

ServerLibrary::~ServerLibrary() {
  if (handle_ == nullptr) return;
  if (auto entry = Export<DllMainProcedure>("DllMain")) entry(ModuleOf(handle_), win32::DLL_PROCESS_DETACH, nullptr);
  ::dlclose(handle_);
}

void* ServerLibrary::Find(const char* name) const { return handle_ == nullptr ? nullptr : ::dlsym(handle_, name); }

}  // namespace zx::platform::com::inproc
