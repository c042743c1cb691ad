// skyfold: the Zembrix cloud-files provider and its command line.

#include "provider/build_values.hpp"
#include "provider/cli/command_line.hpp"
#include "provider/winrt_interface/storageapi/com_thread.hpp"

int main(int argc, char** argv) {
  const zx::skyfold::start::BuildInfo build = zx::skyfold::ThisBuild();
  zx::skyfold::cli::SetBuildInfo(build.BuildVersion, build.BuildCommit, build.BuildTime);
  zx::skyfold::cli::Execute(argc, argv);
  zx::skyfold::storageapi::Cleanup();
  return 0;
}
