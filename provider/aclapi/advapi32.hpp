#pragma once

// The procedures of "advapi32.dll" that this package binds by name: the library from the system
// folder only, each procedure on its first call. A procedure that cannot be bound ends the
// process: without it no access entry could be written or lifted.

#include <string_view>

#include "platform/security/security.hpp"
#include "provider/kernel32/system_dll.hpp"

namespace zx::skyfold::aclapi {

kernel32::LazySystemDLL& libAdvapi32();

template <class Signature>
struct AdvapiProcedure {
  std::string_view name;
  kernel32::ProcSlot slot{0};
  Signature* get() { return kernel32::Proc<Signature>(slot, libAdvapi32(), name); }
};

namespace sec = platform::security;
extern AdvapiProcedure<decltype(sec::SetNamedSecurityInfoW)> procSetNamedSecurityInfoW;
extern AdvapiProcedure<decltype(sec::SetEntriesInAclW)> procSetEntriesInACLW;
extern AdvapiProcedure<decltype(sec::GetAce)> getAce;
extern AdvapiProcedure<decltype(sec::DeleteAce)> deleteAce;

}  // namespace zx::skyfold::aclapi
