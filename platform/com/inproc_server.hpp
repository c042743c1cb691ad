#pragma once

// An in-process server as COM loads it for a client: the library mapped into this process with
// every symbol bound, its entry point told of the attach, and its exports found by name.

#include <memory>
#include <string>

#include "common/error.hpp"
#include "platform/com/com.hpp"

namespace zx::platform::com::inproc {

// The exports a server library may have, as COM calls them.
using DllMainProcedure = win32::BOOL (*)(win32::HMODULE module, DWORD reason, LPVOID reserved);
using DllGetClassObjectProcedure = HRESULT (*)(REFCLSID rclsid, REFIID riid, LPVOID* object);
using DllCanUnloadNowProcedure = HRESULT (*)();
using DllRegisterServerProcedure = HRESULT (*)();
using DllUnregisterServerProcedure = HRESULT (*)();

class ServerLibrary {
 public:
  // Fails when the file cannot be loaded or its entry point refuses the attach.
  static Result<std::unique_ptr<ServerLibrary>> Load(const std::string& path);
  // Tells the entry point of the detach and lets go of the library: only once nothing of it is
  // in use (DllCanUnloadNow answered S_OK).
  ~ServerLibrary();
  ServerLibrary(const ServerLibrary&) = delete;
  ServerLibrary& operator=(const ServerLibrary&) = delete;

  // The export of that name, null when the library has none.
  template <class Procedure>
  Procedure Export(const char* name) const {
    return reinterpret_cast<Procedure>(Find(name));
  }

 private:
  explicit ServerLibrary(void* handle) : handle_(handle) {}
  void* Find(const char* name) const;

  void* handle_;
};

}  // namespace zx::platform::com::inproc
