#pragma once

// For the logging tests: LOCALAPPDATA in a fresh folder, and the process-wide logger with only
// its process-fields hook.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/log/logger.hpp"
#include "common/test_dir.hpp"
#include "provider/logging/hook.hpp"

namespace zx::skyfold::logging::testing {

struct LogFolder {
  zx::testing::TestDir dir{"skyfold_logs"};
  LogFolder() {
    ::setenv("LOCALAPPDATA", dir.path().c_str(), 1);
    registerProcessFieldsHook();
    zx::log::StandardLogger().ClearHooks();
    zx::log::StandardLogger().AddHook(ProcessFieldsHook());
  }
  ~LogFolder() {
    zx::log::StandardLogger().ClearHooks();
    ::unsetenv("LOCALAPPDATA");
  }
  std::filesystem::path Logs() const { return std::filesystem::path(dir.path()) / "Zembrix" / "drive" / "logs"; }
  std::vector<std::string> Lines(const std::string& name) const {
    std::vector<std::string> out;
    std::ifstream in(Logs() / name);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

}  // namespace zx::skyfold::logging::testing
