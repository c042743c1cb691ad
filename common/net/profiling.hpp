#pragma once

// The profiling endpoints under "/debug/pprof/" that the loopback servers offer outside
// production: what this build can show (the index, the command line, every thread's stack,
// heap statistics); profiles it has no counterpart for answer 501. Block and mutex profiling
// are not built.

#include <string>
#include <utility>
#include <vector>

#include "common/net/http_server.hpp"

namespace zx::net {

inline constexpr std::string_view kProfilingIndex = "/debug/pprof/";

// The index at kProfilingIndex, then one route per profile, each for any method; for servers
// that put handlers of their own around them.
std::vector<std::pair<std::string, Handler>> ProfilingRoutes();

// Registers every profiling route as it is.
void registerProfiling(HttpServer& router);

}  // namespace zx::net
