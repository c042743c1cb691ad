#pragma once

// The update service's process entry: parse the command line, choose the data folder, build
// the context and hand it to the command. A failure ends the process with status 1 and
// "Error: " with the error's full text on standard error.

namespace zx::updater::main {

int run_updater_main(int argc, const char* const* argv);

}  // namespace zx::updater::main
