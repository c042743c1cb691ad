#include "provider/drive_interface/notification/navwatch_process.hpp"

#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/child_process.hpp"
#include "common/winpath.hpp"
#include "platform/fs/fs.hpp"
#include "platform/win32/library.hpp"
#include "provider/logging/log_files.hpp"

extern char** environ;

namespace zx::skyfold::notification {

namespace {

// A released provider dials the fixed port of its mode, so a stray setting of the listener's
// port variable must not send the listener elsewhere.
constexpr std::string_view kNavwatchPortVariable = "NAVWATCH_PORT";

std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

zx::Result<std::string> listenerPath() {
  char exe[4096];
  const auto length = platform::win32::GetModuleFileNameA(nullptr, exe, sizeof exe);
  if (length == 0 || length >= sizeof exe) return zx::fail("failed to get skyfold executable path");
  const std::filesystem::path folder = std::filesystem::path(std::string(exe, length)).parent_path();
  const std::filesystem::path installed = folder / "navwatch.exe";
  std::error_code ec;
  if (std::filesystem::is_regular_file(installed, ec)) return installed.string();
  // This tree's builds name their programs without the suffix.
  if (std::filesystem::is_regular_file(folder / "navwatch", ec)) return (folder / "navwatch").string();
  return zx::fail(fmt::format("failed to locate navwatch executable at {}", installed.string()));
}

}  // namespace

std::vector<std::string> navwatchEnvironment(std::vector<std::string> env, const drivehttp::ZembrixMode& mode) {
  env = upsertEnv(std::move(env), "MODE", mode.name);
  env = upsertEnv(std::move(env), kNavwatchFaultTraceVariable, "full");
  if (mode == drivehttp::ModeProd) {
    std::erase_if(env, [](const std::string& e) { return zx::winpath::equal_fold(envName(e), kNavwatchPortVariable); });
  }
  return env;
}

std::vector<std::string> upsertEnv(std::vector<std::string> env, std::string_view key, std::string_view value) {
  std::string entry = fmt::format("{}={}", key, value);
  for (auto& e : env) {
    if (zx::winpath::equal_fold(envName(e), key)) {
      e = std::move(entry);
      return env;
    }
  }
  env.push_back(std::move(entry));
  return env;
}

zx::Status startNavwatch(const zx::Context& ctx, const drivehttp::ZembrixMode& zxMode, zx::TaskGroup& tasks,
                         const zx::log::Entry& logEntry) {
  auto path = listenerPath();
  if (!path) return zx::fail(path.error());
  zx::ChildOptions options;
  for (char** entry = environ; *entry != nullptr; ++entry) options.env.emplace_back(*entry);
  options.env = navwatchEnvironment(std::move(options.env), zxMode);
  options.envIsWhole = true;
  options.noStreams = true;
  // The listener reports why it could not start (a port already taken) on its standard error,
  // as the other programs do into their error logs: it goes into the error log named below,
  // beside the blocks of the listener's own panic hook.
  std::optional<std::string> stderrPath;
  std::optional<platform::fs::File> stderrLog;
  if (auto logs = logging::GetLogsDir()) {
    stderrPath = platform::fs::Join(*logs, logging::kNavwatchStderrLog);
    auto opened = platform::fs::Open(*stderrPath, platform::fs::kWrite | platform::fs::kCreate | platform::fs::kAppend);
    if (opened) {
      stderrLog = std::move(*opened);
      options.stderrFd = stderrLog->fd();
    } else {
      logEntry.WithError(opened.error()).Warn("[CLI] navwatch.exe error log cannot be opened");
    }
  }
  auto started = zx::ChildProcess::Start({*path}, std::move(options));
  stderrLog.reset();  // the listener holds its own copy
  if (!started) return zx::fail(started.error().wrap(fmt::format("failed to start navwatch executable at {}", *path)));
  const std::shared_ptr<zx::ChildProcess> listener = std::move(*started);

  zx::log::Entry log =
      logEntry.WithField("mode", zxMode.name).WithField("listener_path", *path).WithField("pid", listener->pid());
  if (stderrPath) log = log.WithField("stderr_path", *stderrPath);
  log.Info("[CLI] Started navwatch.exe");

  // The link's end kills the listener; the task below reaps it.
  auto killAtEnd = std::make_shared<zx::DoneCallback>(ctx.on_done([listener] { listener->SendKill(); }));
  const bool waiting = tasks.Spawn("navwatch-wait", [ctx, listener, killAtEnd, logEntry] {
    const int status = listener->Wait();
    killAtEnd->stop();
    if (status == 0) {
      logEntry.Info("[CLI] navwatch.exe exited");
      return;
    }
    const zx::log::Entry failed = logEntry.WithField("exitStatus", status);
    if (ctx.done()) {
      failed.Debug("[CLI] navwatch.exe stopped after shutdown");
    } else {
      failed.Warn("[CLI] navwatch.exe exited unexpectedly");
    }
  });
  if (!waiting) listener->Kill();
  return {};
}

}  // namespace zx::skyfold::notification
