#pragma once

// The process-diagnostics agent of development builds: a loopback HTTP endpoint that answers
// GET "/stacks" with the stacks of every thread of the process, for a developer looking into a
// process that hangs. It answers only requests addressed to its own loopback address (a page
// that rebinds a name to 127.0.0.1 is refused by the Host check) and no browser page at all
// (any Origin is refused).

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.hpp"

namespace zx::net {

class HttpServer;

struct DiagnosticsAgentOptions {
  std::string address = "127.0.0.1";  // loopback addresses only
  std::uint16_t port = 0;             // 0: a free port
};

class DiagnosticsAgent {
 public:
  static Result<std::unique_ptr<DiagnosticsAgent>> Start(DiagnosticsAgentOptions options = {});
  ~DiagnosticsAgent();
  DiagnosticsAgent(const DiagnosticsAgent&) = delete;
  DiagnosticsAgent& operator=(const DiagnosticsAgent&) = delete;

  // Closes the listener; safe to call more than once.
  void Stop();
  // "host:port"
  const std::string& Address() const { return address_; }

 private:
  DiagnosticsAgent() = default;

  std::string address_;
  std::unique_ptr<HttpServer> http_;
};

}  // namespace zx::net
