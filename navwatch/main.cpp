// navwatch: follows which folder every Explorer window shows and pushes each change to loopback
// WebSocket clients.

#include <string>
#include <vector>

#include "navwatch/src/main/startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return zx::navwatch::main::run_runtime(args);
}
