#pragma once

// A restore of one path run for the loopback server and the diagnostics pages, one at a time
// per path.

#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/log/logger.hpp"
#include "provider/drive_interface/placeholder/restore.hpp"
#include "provider/shell_extension_interface/httpserver/httptype/httptype.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::httpserver {

// A restore of the same path already running answers 400 "Restore already in progress for this
// path"; a failed restore 500 with its error; the path is free again whatever the outcome.
httptype::RestoreResponse httpPerformRestore(const zx::Context& ctx, usercontext::UserContext& user,
                                             const std::string& path, const zx::log::Entry& log,
                                             const std::vector<placeholder::RestoreOption>& options = {});

}  // namespace zx::skyfold::httpserver
