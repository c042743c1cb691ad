// skyfold: the Zembrix cloud-files provider and its command line.

#include "provider/cli/start.hpp"

int main(int argc, char** argv) {
  return zx::skyfold::cli::Main(argc, argv, {ZX_SKYFOLD_VERSION, ZX_BUILD_COMMIT, ZX_BUILD_TIME});
}
