#pragma once

// The overview page's cancel of a drive-client file job: always answered 200 with a box that
// tells how it went.

#include <string_view>

#include "provider/shell_extension_interface/httpserver/router.hpp"

namespace zx::skyfold::httpserver {

void cancelFileJobHandler(net::HttpResponse& w, const Request& r, const UserContextMap& users,
                          const zx::log::Entry& log);
void renderSuccess(net::HttpResponse& w, std::string_view message, const zx::log::Entry& log);
void renderError(net::HttpResponse& w, std::string_view message, const zx::log::Entry& log);

}  // namespace zx::skyfold::httpserver
