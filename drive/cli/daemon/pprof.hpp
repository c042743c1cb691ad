#pragma once

// The profiling endpoints under "/debug/pprof/": what this build can show (the index, the
// command line, every thread's stack, heap statistics); profiles it has no counterpart for
// answer 501.

namespace zx::net {
class HttpServer;
}

namespace zx::daemon {

void registerProfiling(net::HttpServer& router);

}  // namespace zx::daemon
