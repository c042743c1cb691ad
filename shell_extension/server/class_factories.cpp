#include "shell_extension/server/class_factories.hpp"

#include <new>

#include <fmt/format.h>

#include "platform/win32/error.hpp"
#include "shell_extension/client/debug_line.hpp"
#include "shell_extension/command/win11_shell_extension.hpp"

namespace zx::shell_extension {
namespace {

namespace com = platform::com;
namespace w32 = platform::win32;
using com::HRESULT;

class FactoryBase : public com::UnknownOf<IClassFactory, &IID_IClassFactory> {
 public:
  HRESULT LockServer(w32::BOOL lock) override {
    if (lock) {
      ServerLocks().fetch_add(1);
    } else {
      ServerLocks().fetch_sub(1);
    }
    return w32::S_OK;
  }
};

class CClassFactory final : public FactoryBase {
 public:
  HRESULT CreateInstance(com::IUnknown* outer, com::REFIID riid, void** object) override {
    if (object != nullptr) *object = nullptr;
    if (outer != nullptr) return com::CLASS_E_NOAGGREGATION;
    platform::shell::IExplorerCommand* command = NewWin11ShellExtension();
    if (command == nullptr) {
      DebugLine(u"[Zembrix] ERROR: Failed to allocate CWin11ShellExtension\n");
      return w32::E_OUTOFMEMORY;
    }
    // The creation reference goes either way, so an object whose query fails is freed at once.
    const HRESULT hr = object == nullptr ? com::E_POINTER : command->QueryInterface(riid, object);
    command->Release();
    if (w32::FAILED(hr)) {
      DebugLineUtf8(fmt::format("[Zembrix] ERROR: QueryInterface failed: 0x{:08X}\n", static_cast<std::uint32_t>(hr)));
    }
    return hr;
  }
};

class CDummyClassFactory final : public FactoryBase {
 public:
  HRESULT CreateInstance(com::IUnknown*, com::REFIID, void** object) override {
    if (object != nullptr) *object = nullptr;
    return com::E_NOINTERFACE;
  }
};

}  // namespace

IClassFactory* NewCommandFactory() { return new (std::nothrow) CClassFactory(); }
IClassFactory* NewReservedFactory() { return new (std::nothrow) CDummyClassFactory(); }

std::atomic<std::int32_t>& ServerLocks() {
  static std::atomic<std::int32_t> locks{0};
  return locks;
}

}  // namespace zx::shell_extension
