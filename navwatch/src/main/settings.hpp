#pragma once

// What the listener reads before it does anything: its arguments, the run mode from MODE and the
// port from NAVWATCH_PORT.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::navwatch::main {

inline constexpr std::string_view kUsage =
    "Usage: navwatch [--stdout]\n"
    "\n"
    "Watches Windows Explorer folder navigation events.\n"
    "Exposes a localhost-only websocket server based on MODE:\n"
    "  - prod (default) -> ws://127.0.0.1:8765\n"
    "  - staging        -> ws://127.0.0.1:8766\n"
    "  - dev            -> ws://127.0.0.1:8767\n"
    "\n"
    "Options:\n"
    "  --stdout  Print structured logs and NAV: events to stdout.\n"
    "            By default, output goes to the log file only.\n";

inline constexpr std::string_view kModeVariable = "MODE";
inline constexpr std::string_view kPortVariable = "NAVWATCH_PORT";

// The same ports as the provider's table of navigation-listener ports.
enum class RunMode { prod, staging, dev };
std::string_view mode_name(RunMode mode);
std::uint16_t default_port(RunMode mode);

struct Args {
  bool help = false;
  bool version = false;
  bool to_stdout = false;
};

// "--help" or "-h" anywhere wins, then "--version"; otherwise every argument must be "--stdout".
Result<Args> parse_args(std::span<const std::string> args);
Result<RunMode> read_mode();
Result<std::uint16_t> read_port_override(RunMode mode);

}  // namespace zx::navwatch::main
