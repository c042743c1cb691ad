#pragma once

// For tests: the stand-in system folder of the build, with the system tools answering from a
// copy of the shipped scenario that a test may change, and administrator rights for the tools.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/test_dir.hpp"

namespace zx::diagpack::testing {

class SysTools {
 public:
  SysTools() {
    std::filesystem::copy(ZX_SYSTOOLS_DEFAULT_SCENARIO, dir_.path(), std::filesystem::copy_options::recursive);
    ::setenv("ZX_SYSTEM_ROOT", ZX_BUILD_SYSTEM_ROOT, 1);
    ::setenv("ZX_SYSTOOLS_SCENARIO", dir_.path().c_str(), 1);
    ::setenv("ZX_ADMIN", "1", 1);
  }
  ~SysTools() {
    for (const char* v : {"ZX_SYSTEM_ROOT", "ZX_SYSTOOLS_SCENARIO", "ZX_ADMIN"}) ::unsetenv(v);
  }

  // The tool (or PowerShell command) ends with this status, after printing its output.
  void Fail(const std::string& key, int status) const { std::ofstream(dir_ / (key + ".status")) << status; }
  void Print(const std::string& key, const std::string& output) const { std::ofstream(dir_ / (key + ".out")) << output; }

 private:
  zx::testing::TestDir dir_{"systools"};
};

}  // namespace zx::diagpack::testing
