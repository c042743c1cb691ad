#pragma once

#include <string>

#include "common/error.hpp"

namespace zx::util {

// The run mode: its name selects every address and port; the two flags are set only by
// test harnesses.
struct Mode {
  std::string zembrixMode;
  bool isUnitTest = false;
  bool isIntegrationTest = false;

  const std::string& ZembrixMode() const { return zembrixMode; }
  bool IsTest() const { return isUnitTest || isIntegrationTest; }
  // The drive client's loopback port in the modes that the other programs know.
  zx::Result<int> GetDriveDaemonPortFromMode() const;
};

}  // namespace zx::util
