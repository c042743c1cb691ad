#pragma once

// The build values of this executable, made when the build is configured (build_values.cpp.in).

#include "drive/cli/cmd/cmd.hpp"

namespace zx::client {

cmd::BuildValues ThisBuild();

}  // namespace zx::client
