// ZembrixShellExtension: the context-menu command's COM local server. COM starts it with
// "-Embedding"; the exit code is an HRESULT (here its low byte is the status).

#include <string>
#include <vector>

#include "shell_extension/server/local_server.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return static_cast<int>(zx::shell_extension::RunLocalServer(argc > 0 ? argv[0] : "", std::move(arguments)));
}
