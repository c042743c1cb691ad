/*
 * Finds procedures in two cached steps: getProcAddr reads the slot and, when it holds 0, gets the
 * module from Load and looks the name up there. The release stores pair with the acquire loads, so
 * no lock is taken.
 */
#include "provider/kernel32/system_dll.hpp"

#include <fmt/format.h>

#include "common/log/logger.hpp"
#include "platform/fs/errors.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/library.hpp"
#include "platform/win32/wide.hpp"
#include "provider/kernel32/win32_call.hpp"

namespace zx::skyfold::kernel32 {
namespace win32 = platform::win32;

LazySystemDLL& libKernel32() {
  // Built on the first call, which C++ guards against concurrent callers.
  static LazySystemDLL lib(u"kernel32.dll");
  return lib;
}

std::string LazySystemDLL::Name() const { return win32::FromWide(name_).value_or(std::string()); }

zx::Result<win32::HMODULE> LazySystemDLL::Load() {
  if (win32::HMODULE loaded = module_.load(std::memory_order_acquire)) return loaded;
  // Threads that race here each load the library and receive the same module handle.
  win32::HMODULE loaded = win32::LoadLibraryExW(name_.c_str(), nullptr, win32::LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (loaded == nullptr) {
    // A failure is not remembered: module_ stays null and the next call tries again.
    return zx::fail(LastWindowsError().wrap(fmt::format("failed to load {}", Name())));
  }
  module_.store(loaded, std::memory_order_release);
  return loaded;
}

std::uintptr_t getProcAddr(ProcSlot& slot, LazySystemDLL& library, std::string_view name) {
  if (std::uintptr_t address = slot.load(std::memory_order_acquire)) return address;
  auto module = library.Load();
  if (!module) {
    zx::log::Entry().WithError(module.error()).Fatal(fmt::format("[kernel32] Failed to load {}", library.Name()));
  }
  // GetProcAddress needs a terminating null, which a string_view does not promise.
  std::string proc(name);
  win32::FARPROC found = win32::GetProcAddress(*module, proc.c_str());
  if (found == nullptr) {
    zx::log::Entry()
        .WithError(LastWindowsError())
        .Fatal(fmt::format("[kernel32] Failed to find {} procedure in {}", name, library.Name()));
  }
  auto address = reinterpret_cast<std::uintptr_t>(found);
  slot.store(address, std::memory_order_release);
  return address;
}

}  // namespace zx::skyfold::kernel32
