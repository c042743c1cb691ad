#include "provider/osutil/launch.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/winpath.hpp"
#include "platform/fs/paths.hpp"
#include "platform/fs/process.hpp"
#include "platform/shell/shellapi.hpp"
#include "provider/kernel32/win32_call.hpp"
#include "provider/shellapi/shell32.hpp"

namespace zx::skyfold::osutil {
namespace shell = platform::shell;
namespace {

constexpr std::string_view kExplorer = "C:\\Windows\\explorer.exe";

kernel32::ProcSlot procShellExecuteW{0};

// Windows' own PATHEXT, and what else the shell executes when a file is opened.
constexpr std::string_view kDefaultPathExt = ".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC";
constexpr std::string_view kShellRuns =
    ".lnk;.url;.scr;.pif;.hta;.msi;.msp;.cpl;.ps1;.psm1;.vbs;.vbe;.js;.jse;.wsf;.wsh;.jar;.reg";

zx::Status startExplorer(std::vector<std::string> arguments, std::string_view path) {
  auto failed = [&](const zx::Error& cause) {
    // The program is started detached, so there is no output to report beside the cause.
    return zx::fail(cause.wrap(fmt::format("failed to run explorer.exe on path {}. Stderr: {}, Stdout: {}", path, "", "")));
  };
  auto program = platform::fs::Resolve(kExplorer);
  if (!program) return failed(program.error());
  arguments.insert(arguments.begin(), *program);
  if (auto started = platform::fs::StartProgram(arguments); !started) return failed(started.error());
  return {};
}

}  // namespace

zx::Status StartExplorerOnPath(std::string_view path) { return startExplorer({std::string(path)}, path); }

zx::Status StartExplorerSelectingPath(std::string_view path) {
  return startExplorer({"/select,", std::string(path)}, path);
}

bool IsRunByWindows(std::string_view path) {
  std::string_view name = path;
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  const std::string extension = zx::winpath::ext(name);
  if (extension.empty()) return false;
  auto listed = [&](std::string_view list) {
    for (std::size_t at = 0; at <= list.size();) {
      const std::size_t end = std::min(list.find(';', at), list.size());
      if (zx::winpath::equal_fold(list.substr(at, end - at), extension)) return true;
      at = end + 1;
    }
    return false;
  };
  const char* environment = std::getenv("PATHEXT");
  return listed(kDefaultPathExt) || listed(kShellRuns) || (environment != nullptr && listed(environment));
}

zx::Status StartDefaultAppOnPath(std::string_view path) {
  auto failed = [&](const zx::Error& cause) {
    return zx::fail(cause.wrap(fmt::format("failed to open file {} with default app", path)));
  };
  auto wide = kernel32::WidePath(path);
  if (!wide) return failed(wide.error());
  auto execute = kernel32::Proc<decltype(shell::ShellExecuteW)>(procShellExecuteW, shellapi::shell32(), "ShellExecuteW");
  auto result = reinterpret_cast<std::intptr_t>(execute(nullptr, nullptr, wide->c_str(), nullptr, nullptr, shell::SW_SHOWNORMAL));
  if (result <= 32) return failed(kernel32::LastWindowsError());
  return {};
}

}  // namespace zx::skyfold::osutil
