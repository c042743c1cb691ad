#pragma once

#include "provider/kernel32/system_dll.hpp"

namespace zx::skyfold::shellapi {

// shell32.dll, loaded from the system folder on first use.
kernel32::LazySystemDLL& shell32();

}  // namespace zx::skyfold::shellapi
