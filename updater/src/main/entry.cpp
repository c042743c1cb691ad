#include "updater/src/main/entry.hpp"

#include <filesystem>
#include <iostream>
#include <variant>

#include <fmt/format.h>

#include "common/error_report.hpp"
#include "common/exit_status.hpp"
#include "platform/fs/errors.hpp"
#include "updater/src/cli/command_line.hpp"
#include "updater/src/cli/config_command.hpp"
#include "updater/src/cli/packages_command.hpp"
#include "updater/src/context/debug_mode.hpp"
#include "updater/src/context/log_facade.hpp"
#include "updater/src/context/os_text.hpp"
#include "updater/src/context/service_name.hpp"
#include "updater/src/daemon/misc/logger.hpp"
#include "updater/src/daemon/windows/run_loops.hpp"
#include "updater/src/main/new_context.hpp"
#include "updater/src/misc/data_dir.hpp"

namespace zx::updater::main {
namespace {


constexpr std::string_view kEntryTarget = "updater";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Deletes the store folder with everything in it; the logs and the certificates stay.
Status reset(const context::UpdaterContext& ctx) {
  std::error_code ec;
  const std::string folder = ctx.store_dir.string();
  if (!std::filesystem::exists(std::filesystem::symlink_status(ctx.store_dir, ec))) {
    return fail(fmt::format("failed to delete store folder {}: {}", folder,
                            context::os_text(platform::fs::SystemMessage(platform::fs::kErrorFileNotFound),
                                             platform::fs::kErrorFileNotFound)));
  }
  std::filesystem::remove_all(ctx.store_dir, ec);
  if (ec) return fail(fmt::format("failed to delete store folder {}: {}", folder, context::os_text(ec)));
  return {};
}

Status run(const context::UpdaterContext& ctx, const cli::RunOptions& options, bool debug) {
  if (options.daemonize) {
    if (auto started = daemon::misc::init_logger(ctx); !started) return started;
    if (debug) context::log(context::LogLevel::Info, kEntryTarget, "Initializing in debug mode!");
  }
  daemon::windows::ServiceSetup setup;
  // The service reads its store under the default data folder whatever the command line chose.
  setup.service_context = []() -> Result<context::UpdaterContext> {
    auto data_dir = misc::default_data_dir();
    if (!data_dir) return std::unexpected(data_dir.error());
    return new_context(*data_dir);
  };
  return daemon::windows::handle_run(ctx, options.daemonize, context::kServiceName, std::move(setup));
}

Status dispatch(const context::UpdaterContext& ctx, const cli::CommandLine& line) {
  return std::visit(Overloaded{
                        [&](const cli::ConfigOptions& o) { return cli::handle_config(ctx, o); },
                        [&](const cli::HistoryOptions&) { return cli::handle_history(ctx); },
                        [&](const cli::ResetOptions&) { return reset(ctx); },
                        [&](const cli::RunOptions& o) { return run(ctx, o, line.debug); },
                        [&](const cli::PackagesOptions& o) { return cli::handle_packages(ctx, o); },
                    },
                    line.command);
}

int failed(const Error& error) {
  std::cerr << error_exit_report(error, false) << '\n' << std::flush;
  return kExitFailure;
}

}  // namespace

int run_updater_main(int argc, const char* const* argv) {
  auto parsed = cli::build_cli(argc, argv);
  if (auto* exit = std::get_if<cli::ParserExit>(&parsed)) return exit->status;
  const auto& line = std::get<cli::CommandLine>(parsed);
  if (line.debug) context::set_debug_mode(true);

  std::string data_dir;
  if (line.data_directory) {
    data_dir = *line.data_directory;
  } else {
    auto chosen = misc::default_data_dir();
    if (!chosen) return failed(chosen.error());
    data_dir = std::move(*chosen);
  }

  ContextOptions options;
  options.read_preferences = !std::holds_alternative<cli::ResetOptions>(line.command);
  auto ctx = new_context(data_dir, options);
  if (!ctx) return failed(ctx.error());

  if (auto status = dispatch(*ctx, line); !status) {
    context::log(context::LogLevel::Debug, kEntryTarget, full_error_text(status.error()));
    return failed(status.error());
  }
  return 0;
}

}  // namespace zx::updater::main
