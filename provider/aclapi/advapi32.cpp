#include "provider/aclapi/advapi32.hpp"

namespace zx::skyfold::aclapi {

kernel32::LazySystemDLL& libAdvapi32() {
  static kernel32::LazySystemDLL lib(u"advapi32.dll");
  return lib;
}

AdvapiProcedure<decltype(sec::SetNamedSecurityInfoW)> procSetNamedSecurityInfoW{"SetNamedSecurityInfoW"};
AdvapiProcedure<decltype(sec::SetEntriesInAclW)> procSetEntriesInACLW{"SetEntriesInAclW"};
AdvapiProcedure<decltype(sec::GetAce)> getAce{"GetAce"};
AdvapiProcedure<decltype(sec::DeleteAce)> deleteAce{"DeleteAce"};

}  // namespace zx::skyfold::aclapi
