#include "provider/osutil/launch.hpp"

#include <fmt/format.h>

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

}  // namespace

zx::Status StartExplorerOnPath(std::string_view path) {
  auto failed = [&](const zx::Error& cause) {
    // The program is started detached, so there is no output to report beside the cause.
    return zx::fail(cause.wrap(fmt::format("failed to run explorer.exe on path {}. Stderr: {}, Stdout: {}", path, "", "")));
  };
  auto program = platform::fs::Resolve(kExplorer);
  if (!program) return failed(program.error());
  if (auto started = platform::fs::StartProgram({*program, std::string(path)}); !started) return failed(started.error());
  return {};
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
