#pragma once

// Where the provider is looked for: the ports of its three modes, in the order they are tried.

#include <array>
#include <cstdint>

namespace zx::shell_extension {

struct ProbePort {
  std::uint16_t port;
  const char* label;  // for the debug lines only
};

// 4421 "prod", 2421 "dev", 6221 "staging". A test build takes three other ports, in order, from
// ZX_SKYFOLD_PROBE_PORTS ("p1,p2,p3"), so that tests use free ports.
std::array<ProbePort, 3> ProbePorts();

}  // namespace zx::shell_extension
