#include "shell_extension/client/probe_ports.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace zx::shell_extension {

std::array<ProbePort, 3> ProbePorts() {
  std::array<ProbePort, 3> ports{{{4421, "prod"}, {2421, "dev"}, {6221, "staging"}}};
#ifdef ZX_TEST_HOOKS
  if (const char* env = std::getenv("ZX_SKYFOLD_PROBE_PORTS"); env != nullptr && *env != '\0') {
    std::string_view text(env);
    for (auto& p : ports) {
      std::uint16_t port = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      if (ec != std::errc() || port == 0) break;
      p.port = port;
      text.remove_prefix(static_cast<std::size_t>(end - text.data()));
      if (text.empty() || text.front() != ',') break;
      text.remove_prefix(1);
    }
  }
#endif
  return ports;
}

}  // namespace zx::shell_extension
