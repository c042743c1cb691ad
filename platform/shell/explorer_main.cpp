// explorer.exe for tests: records the argument it was started with in the shell record and
// ends, as Explorer hands the folder to its running instance.

#include <string>

#include "platform/shell/shell_record.hpp"

int main(int argc, char** argv) {
  zx::platform::shell::ShellCall call{"explorer.exe"};
  for (int i = 1; i < argc; ++i) call.parameters += (i > 1 ? " " : "") + std::string(argv[i]);
  if (argc > 1) call.item = argv[1];
  return zx::platform::shell::RecordShellCall(call) ? 0 : 1;
}
