#include <thread>

#include <fmt/format.h>

#include "updater/src/context/log_facade.hpp"
#include "updater/src/context/store.hpp"
#include "updater/src/daemon/windows/run_loops.hpp"
#include "updater/src/daemon/windows/windows_log.hpp"

namespace zx::updater::daemon::windows {

using context::LogLevel;

Error run_non_daemon(const context::UpdaterContext& ctx, Clock& clock) {
  log(LogLevel::Info, "Windows non-daemon mode starting...");
  auto last_check = clock.now();
  for (;;) {
    auto config = context::load_config(ctx);
    if (!config) return config.error();
    if (!config->update) {
      log(LogLevel::Debug, "Auto-update disabled, sleeping...");
    } else if (auto due = check_due(last_check, clock.now(), config->update->frequency); !due) {
      log(LogLevel::Debug, fmt::format("system time error: {}", due.error().message()));
    } else if (*due) {
      last_check = clock.now();
      if (auto checked = run_check(ctx, *config, LogLevel::Debug, LogLevel::Debug); !checked) return checked.error();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace zx::updater::daemon::windows
