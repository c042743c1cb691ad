#include "provider/rstrtmgr/process_info.hpp"

#include <fmt/format.h>

namespace zx::skyfold::rstrtmgr {

std::string AppType::String() const {
  switch (value) {
    case 1: return "MainWindow";
    case 2: return "OtherWindow";
    case 3: return "Service";
    case 4: return "Explorer";
    case 5: return "Console";
    case 1000: return "Critical";
    default: return "Unknown";
  }
}

std::string ProcessInfo::String() const {
  std::string text = fmt::format("{} (pid {}, {}", AppName, PID, AppType.String());
  if (!ServiceShortName.empty()) text += ", service " + ServiceShortName;
  if (!ExePath.empty()) text += ", " + ExePath;
  return text + ")";
}

std::string DescribeProcesses(const std::vector<ProcessInfo>& processes) {
  std::string text;
  for (const auto& p : processes) {
    if (!text.empty()) text += "; ";
    text += p.String();
  }
  return text;
}

}  // namespace zx::skyfold::rstrtmgr
