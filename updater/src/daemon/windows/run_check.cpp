#include <fmt/format.h>

#include "updater/src/context/store.hpp"
#include "updater/src/daemon/misc/check_and_upgrade.hpp"
#include "updater/src/daemon/windows/run_loops.hpp"
#include "updater/src/daemon/windows/windows_log.hpp"

namespace zx::updater::daemon::windows {

using context::LogLevel;

Status run_check(const context::UpdaterContext& ctx, const context::Config& config, LogLevel notice,
                 LogLevel failure) {
  auto packages = context::load_packages(ctx);
  if (!packages) return std::unexpected(packages.error());
  log(LogLevel::Debug, fmt::format("Subscribed to {} package(s)", packages->size()));
  log(notice, "Checking for update!");
  if (auto done = misc::check_and_upgrade(ctx, std::move(*packages), config.channel); !done) {
    log(failure, fmt::format("update failure at: {}", done.error().message()));
  } else {
    log(notice, "check for update success");
  }
  log(LogLevel::Debug,
      fmt::format("Sleeping for {} seconds until next check", config.update ? config.update->frequency : 0));
  return {};
}

}  // namespace zx::updater::daemon::windows
