// systeminfo.exe, netstat.exe, tasklist.exe and route.exe of the stand-in system folder: one
// program under four names, answering from the scenario (scenario.hpp). netstat refuses -b
// without administrator rights, as Windows does.

#include <iostream>
#include <string>
#include <string_view>

#include "platform/security/process_account.hpp"
#include "standins/systools/scenario.hpp"

int main(int argc, char** argv) {
  std::string_view name = argv[0];
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.ends_with(".exe")) name.remove_suffix(4);
  if (name == "netstat") {
    for (int i = 1; i < argc; ++i) {
      if (std::string_view(argv[i]) == "-b" && !zx::platform::security::IsAdministrator()) {
        std::cout << "The requested operation requires elevation.\r\n";
        return 1;
      }
    }
  }
  return zx::standins::systools::Answer(name);
}
