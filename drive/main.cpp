// Zembrix_Client: the drive client's daemon and command line in one executable.

#include <iostream>

#include "drive/cli/cmd/cmd.hpp"

int main(int argc, char** argv) {
  auto st = zx::cmd::Execute(argc, argv, {ZX_BUILD_COMMIT, ZX_BUILD_TIME, ZX_SEM_VERSION});
  if (!st) std::cout << st.error().message() << std::endl;
  return 0;
}
