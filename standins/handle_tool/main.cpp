// handle.exe: lists the processes that hold a file open, as the handle-listing tool does:
//   handle.exe [-accepteula] [-nobanner] <name>
// Every open file whose path contains <name> (letter case aside) is one line of the answer.

#include <cstdio>
#include <string>
#include <string_view>

#include "standins/handle_tool/handles.hpp"

int main(int argc, char** argv) {
  bool banner = true;
  std::string name;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-accepteula" || arg == "/accepteula") continue;
    if (arg == "-nobanner" || arg == "/nobanner") {
      banner = false;
    } else if (name.empty() && !arg.empty() && arg.front() != '-') {
      name = arg;
    } else {
      std::fputs("usage: handle.exe [-accepteula] [-nobanner] <name>\n", stderr);
      return 1;
    }
  }
  if (name.empty()) {
    std::fputs("usage: handle.exe [-accepteula] [-nobanner] <name>\n", stderr);
    return 1;
  }
  std::fputs(zx::handletool::FormatHandles(zx::handletool::FindFileHandles(name), banner).c_str(), stdout);
  return 0;
}
