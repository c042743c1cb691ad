#pragma once

// The logs section: a fresh stack dump of the drive client, the product's log, store and
// certificate files, the local crypto service's accounts and whether the drive client is
// installed.

#include <ostream>
#include <string>

#include "common/error.hpp"
#include "diagpack/src/zipper.hpp"

namespace zx::diagpack {

// Each failed step goes to err as one line; the section always goes on.
void zippinLogs(Zipper& zipper, std::ostream& err);

Status collectDriveStacktrace();
Result<std::string> getCryptoUsersAPI();
std::string driveBinaryPath();
Status statDriveBinaryPath();

}  // namespace zx::diagpack
