#pragma once

// One pass over the subscribed packages: each is asked of the registry, and a version the
// decision wants is downloaded, checked against the trusted keys and installed.

#include <string>
#include <vector>

#include "common/error.hpp"
#include "updater/src/context/records.hpp"
#include "updater/src/context/updater_context.hpp"

namespace zx::updater::daemon::misc {

// Succeeds when every package was handled, or when a download failed and its failure was
// journaled; the packages after a failed download wait for the next pass.
Status check_and_upgrade(const context::UpdaterContext& ctx, std::vector<context::Package> packages,
                         std::string default_channel);

}  // namespace zx::updater::daemon::misc
