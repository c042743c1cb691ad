#pragma once

// The system's libraries as the provider binds them: loaded from the system folder only, on
// first use, and their procedures resolved by name once into address slots that are read and
// written atomically, so that later calls take no lock.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/win32/types.hpp"

namespace zx::skyfold::kernel32 {

class LazySystemDLL {
 public:
  explicit LazySystemDLL(std::u16string_view name) : name_(name) {}
  LazySystemDLL(const LazySystemDLL&) = delete;
  LazySystemDLL& operator=(const LazySystemDLL&) = delete;

  // The library, loaded from the system folder the first time.
  zx::Result<platform::win32::HMODULE> Load();
  std::string Name() const;

 private:
  std::u16string name_;
  std::atomic<platform::win32::HMODULE> module_{nullptr};
};

// kernel32.dll.
LazySystemDLL& libKernel32();

// A procedure's address, 0 until resolved.
using ProcSlot = std::atomic<std::uintptr_t>;

// The address in the slot, or the procedure looked up in the library and stored there. Two
// threads that find the slot empty both look it up and store the same address. A library or a
// procedure that is missing ends the process with a fatal record.
std::uintptr_t getProcAddr(ProcSlot& slot, LazySystemDLL& library, std::string_view name);

// The procedure as its own function type.
template <class Function>
Function* Proc(ProcSlot& slot, LazySystemDLL& library, std::string_view name) {
  return reinterpret_cast<Function*>(getProcAddr(slot, library, name));
}

}  // namespace zx::skyfold::kernel32
