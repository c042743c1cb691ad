#pragma once

// A signed archive the service installed once, offered again as another package or version, is
// a replay: the signature covers the archive's bytes only, not what the registry says it is.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "updater/src/context/records.hpp"
#include "updater/src/context/updater_context.hpp"

namespace zx::updater::daemon::misc {

// The refusal of a replayed archive, also logged as an error record. None for an archive that
// may be installed, whose digest is then kept with the offered package and version. An error
// when the store cannot be read or written.
Result<std::optional<std::string>> replay_refusal(const context::UpdaterContext& ctx,
                                                  const context::PackageInfo& offered, std::string_view archive);

}  // namespace zx::updater::daemon::misc
