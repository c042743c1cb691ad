// The system's ACL tool in the stand-in system folder (System32\icacls.exe).

#include <cstdio>
#include <string>
#include <vector>

#include "platform/security/icacls.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string output;
  int code = zx::platform::security::RunIcacls(args, &output);
  std::fputs(output.c_str(), stdout);
  return code;
}
