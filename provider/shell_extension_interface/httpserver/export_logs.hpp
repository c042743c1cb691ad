#pragma once

// The log export: one user's log files, the provider's, the drive client's and the navigation
// listener's, streamed as a ZIP archive that is written while the client downloads it.

#include <string>

#include "provider/shell_extension_interface/httpserver/router.hpp"

namespace zx::skyfold::httpserver {

// Registered as GET "/user/export-logs"; the mode names the files that are taken.
handlerFunc exportUserLogsRoute(std::string mode);

}  // namespace zx::skyfold::httpserver
