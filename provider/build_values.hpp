#pragma once

// The build values the executable carries, fixed when the build is configured.

#include "provider/start/register.hpp"

namespace zx::skyfold {

start::BuildInfo ThisBuild();

}  // namespace zx::skyfold
