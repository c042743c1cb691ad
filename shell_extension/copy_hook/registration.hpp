#pragma once

// What both registration entry points of the library do: take the copy hook's registry entries
// out again (registering the hook is an installer's work, not the library's) and tell the shell
// that associations changed.

#include "platform/com/com.hpp"

namespace zx::shell_extension {

// The copy-hook key, the approval under HKEY_LOCAL_MACHINE, then the class's LocalServer32,
// InprocServer32 and own key, each tried whatever became of the others: an entry that is not
// there, a key that still has other subkeys or one the caller may not change stays. S_OK always.
platform::com::HRESULT RemoveCopyHookRegistration();

}  // namespace zx::shell_extension
