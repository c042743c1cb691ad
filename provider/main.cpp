// skyfold: the Zembrix cloud-files provider and its command line.

#include <string>

#include "common/build_info/build_info.hpp"
#include "provider/cli/command_line.hpp"
#include "provider/winrt_interface/storageapi/com_thread.hpp"

int main(int argc, char** argv) {
  namespace build = zx::build_info;
  zx::skyfold::cli::SetBuildInfo(std::string(build::ProductVersion()), std::string(build::Commit()),
                                 std::string(build::BuildTime()));
  const int status = zx::skyfold::cli::Execute(argc, argv);
  zx::skyfold::storageapi::Cleanup();
  return status;
}
