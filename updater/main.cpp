// updater: the update service, both its command line and, with `run --daemonize`, the body of
// its Windows service.

#include "updater/src/main/entry.hpp"

int main(int argc, char** argv) { return zx::updater::main::run_updater_main(argc, argv); }
