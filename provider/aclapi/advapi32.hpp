#pragma once

// The procedures of "advapi32.dll" that this package binds by name: the library from the system
// folder only, each procedure on its first call. A procedure that cannot be bound ends the
// process: without it no access entry could be written or lifted.

#include <atomic>
#include <string_view>

#include "platform/security/security.hpp"
#include "platform/win32/library.hpp"

namespace zx::skyfold::aclapi {

struct AdvapiProcedureSlot {
  std::string_view name;
  std::atomic<platform::win32::FARPROC> address{nullptr};
};

platform::win32::FARPROC BindAdvapi32(AdvapiProcedureSlot& slot);

template <class Signature>
struct AdvapiProcedure {
  AdvapiProcedureSlot slot;
  Signature* get() { return reinterpret_cast<Signature*>(BindAdvapi32(slot)); }
};

namespace sec = platform::security;
extern AdvapiProcedure<decltype(sec::SetNamedSecurityInfoW)> procSetNamedSecurityInfoW;
extern AdvapiProcedure<decltype(sec::SetEntriesInAclW)> procSetEntriesInACLW;
extern AdvapiProcedure<decltype(sec::GetAce)> getAce;
extern AdvapiProcedure<decltype(sec::DeleteAce)> deleteAce;

}  // namespace zx::skyfold::aclapi
