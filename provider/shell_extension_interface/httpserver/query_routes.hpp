#pragma once

// The query tab's three steps: is the path a placeholder, its stored identity and state, and the
// recorded events about it.

#include <memory>

#include "provider/shell_extension_interface/httpserver/router.hpp"
#include "provider/shell_extension_interface/httpserver/templates.hpp"

namespace zx::skyfold::httpserver {

void registerTelemetryQueryRoutes(Router& router, std::shared_ptr<const TemplateSet> templates);

}  // namespace zx::skyfold::httpserver
