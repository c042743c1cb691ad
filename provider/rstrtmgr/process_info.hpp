#pragma once

// A process that holds a file open, as the Restart Manager reports it.

#include <cstdint>
#include <string>
#include <vector>

namespace zx::skyfold::rstrtmgr {

// The application type as the Restart Manager reports it.
struct AppType {
  std::uint32_t value = 0;
  std::string String() const;
  auto operator<=>(const AppType&) const = default;
};

inline constexpr AppType AppTypeMainWindow{1};
inline constexpr AppType AppTypeService{3};
inline constexpr AppType AppTypeConsole{5};

struct ProcessInfo {
  std::uint32_t PID = 0;
  std::string AppName;
  std::string ServiceShortName;  // for a service, else empty
  rstrtmgr::AppType AppType;
  bool Restartable = false;
  std::string ExePath;  // empty when it cannot be read

  // "Report Viewer (pid 4120, MainWindow, C:\Tools\viewer.exe)"
  std::string String() const;
};

// The text forms joined with "; ".
std::string DescribeProcesses(const std::vector<ProcessInfo>& processes);

}  // namespace zx::skyfold::rstrtmgr
