#pragma once

// The `run` command: the Windows service that checks for updates on its schedule until it is
// stopped, and the same schedule in the foreground.

#include <functional>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "platform/win32/types.hpp"
#include "updater/src/context/log_facade.hpp"
#include "updater/src/context/records.hpp"
#include "updater/src/context/updater_context.hpp"

namespace zx::updater::daemon::windows {

inline constexpr std::string_view kWindowsTarget = "updater::daemon::windows";

// What the service's body is given by the entry: how to build its own context (from the default
// data folder, not the command line's), and the wall clock its schedule reads.
struct ServiceSetup {
  std::function<Result<context::UpdaterContext>()> service_context;
  Clock* clock = &Clock::system();
};

// The exit codes of ours that a failed service body reports with ERROR_SERVICE_SPECIFIC_ERROR.
enum class ServiceFailure : platform::win32::DWORD { Context = 1, Preferences = 2, Subscriptions = 3 };

// With `daemonize` hands the process to the service control manager and returns once the
// service has stopped; without it runs the foreground loop on `ctx`.
Status handle_run(const context::UpdaterContext& ctx, bool daemonize, std::string_view service_name,
                  ServiceSetup setup);

void service_main(std::vector<std::string> arguments);

platform::win32::DWORD service_control_handler(platform::win32::DWORD control, platform::win32::DWORD event_type,
                                               platform::win32::LPVOID event_data, platform::win32::LPVOID context);

// Returns only when the preferences or the subscriptions cannot be read.
Error run_non_daemon(const context::UpdaterContext& ctx, Clock& clock = Clock::system());

// One due check: the subscriptions read (their error is the only one returned) and the cycle
// run on them, its start and outcome logged at `notice`, a failed cycle at `failure`.
Status run_check(const context::UpdaterContext& ctx, const context::Config& config, context::LogLevel notice,
                 context::LogLevel failure);

// A check is due once strictly more than `frequency` seconds have passed since the last one
// started; none while the clock lies before it (the clock's error).
Result<bool> check_due(Clock::time_point last_check, Clock::time_point now, std::uint16_t frequency);

}  // namespace zx::updater::daemon::windows
