// systeminfo.exe, netstat.exe, tasklist.exe and route.exe of the stand-in system folder: one
// program under four names, answering from the scenario (scenario.hpp). netstat refuses -b
// without administrator rights, as Windows does.

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "standins/systools/scenario.hpp"

int main(int argc, char** argv) {
  std::string_view name = argv[0];
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.ends_with(".exe")) name.remove_suffix(4);
  if (name == "netstat") {
    const char* admin = std::getenv("ZX_ADMIN");
    for (int i = 1; i < argc; ++i) {
      if (std::string_view(argv[i]) == "-b" && (admin == nullptr || std::string_view(admin) != "1")) {
        std::cout << "The requested operation requires elevation.\r\n";
        return 1;
      }
    }
  }
  return zx::standins::systools::Answer(name);
}
