#include "updater/src/cli/command_line.hpp"

#include <sys/stat.h>

#include <iostream>

#include <CLI/CLI.hpp>

#include "common/build_info/build_info.hpp"
#include "common/exit_status.hpp"
#include "platform/fs/paths.hpp"

namespace zx::updater::cli {
namespace {

CLI::Option* add_value(CLI::App& app, const std::string& form, std::optional<std::string>& into,
                       const std::string& help) {
  return app.add_option_function<std::string>(form, [&into](const std::string& v) { into = v; }, help);
}

bool names_a_file(const std::string& path) {
  auto native = platform::fs::Resolve(path);
  struct stat st {};
  return native && ::stat(native->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void define_config(CLI::App& root, ConfigOptions& o, CLI::App*& cmd) {
  cmd = root.add_subcommand("config", "view and modify updater configurations");
  auto* registry = add_value(*cmd, "-r,--registry", o.registry, "set updater registry url.");
  auto* enable = cmd->add_flag("--enable-autoupdate", o.autoupdate, "enable autoupdate.");
  auto* disable = cmd->add_flag("--disable-autoupdate", o.disable_autoupdate, "disable autoupdate.");
  auto* frequency = add_value(*cmd, "-f,--frequency", o.frequency, "set update check frequency.");
  add_value(*cmd, "-a,--attempts", o.attempts, "maximum number of attempts to perform upgrade to a new version.");
  auto* channel = add_value(*cmd, "-c,--channel", o.channel,
                            "set global update channel. this channel is used when a package does not have a "
                            "specific channel.");
  disable->excludes(enable)->excludes(frequency)->excludes(channel)->excludes(registry);
}

struct PackagesCommands {
  CLI::App* subscribe = nullptr;
  CLI::App* check = nullptr;
  CLI::App* upgrade = nullptr;
};

CLI::App* define_packages(CLI::App& root, SubscribeOptions& s, CheckOptions& c, UpgradeOptions& u,
                          PackagesCommands& cmds) {
  auto* packages = root.add_subcommand("packages", "view and configure packages.");
  packages->require_subcommand(0, 1);

  cmds.subscribe = packages->add_subcommand("subscribe", "configure package subscriptions.");
  cmds.subscribe->add_option("package", s.package, "packages to subscribe to.")->required();
  cmds.subscribe->add_option("-v,--version", s.version, "current version of the package subscription.")->required();
  add_value(*cmds.subscribe, "-c,--channel", s.channel, "set subscription channel. defaults to stable channel.");

  cmds.check = packages->add_subcommand("check", "check for package updates.");
  cmds.check->add_option("packages", c.packages, "packages to check.")->required()->expected(1, -1);
  add_value(*cmds.check, "-c,--channel", c.channel, "channel on which to perform update check.");

  cmds.upgrade = packages->add_subcommand(
      "upgrade",
      "upgrade a subscribed package to latest version advertised on registry. use `-a` to install a local upgrade "
      "archive.");
  cmds.upgrade->add_option("package", u.package, "package to upgrade.")->required();
  auto* channel = add_value(*cmds.upgrade, "-c,--channel", u.channel, "channel on which to look for upgrades.");
  auto* version =
      add_value(*cmds.upgrade, "-v,--version", u.version, "upgrade to specific version. this will disable auto update.");
  auto* archive = add_value(*cmds.upgrade, "-a,--archive", u.archive,
                            "path to local upgrade archive. this will disable auto update.");
  auto* entryscript =
      add_value(*cmds.upgrade, "-e,--entryscript", u.entryscript, "relative path to local archive's entryscript.");
  auto* yes = cmds.upgrade->add_flag("-y", u.yes, "confirm force upgrade and disabling autoupdate.");
  archive->check(CLI::Validator(
      [](std::string& path) { return names_a_file(path) ? std::string() : std::string("provided path doesn't exist!"); },
      "FILE"));
  archive->needs(entryscript)->excludes(version)->excludes(channel);
  entryscript->needs(archive);
  yes->needs(archive);
  return packages;
}

// "help [command...]": the help of the program or of the named command.
void show_help_of(CLI::App& root, const std::vector<std::string>& path) {
  CLI::App* app = &root;
  for (const auto& name : path) {
    CLI::App* sub = nullptr;
    try {
      sub = app->get_subcommand(name);
    } catch (const CLI::OptionNotFound&) {
    }
    if (sub == nullptr) break;
    app = sub;
  }
  std::cout << app->help();
}

}  // namespace

std::variant<CommandLine, ParserExit> build_cli(int argc, const char* const* argv) {
  CLI::App app("updater cli enables users/desktop client to manage Zembrix's application updates.", "updater");
  app.set_version_flag("-V,--version", build_info::VersionText("updater", "2.0.1", build_info::Commit()));
  app.require_subcommand(0, 1);
  // "Error: " before the parser's reason, as every program of the system words a refusal.
  app.failure_message([](const CLI::App* refusing, const CLI::Error& e) {
    return "Error: " + CLI::FailureMessage::simple(refusing, e);
  });

  CommandLine line;
  add_value(app, "-d,--data-dir", line.data_directory,
            "path to updater's data directory. defaults to production data directories.");
  app.add_flag("--debug", line.debug, "run updater in debug mode.");

  ConfigOptions config;
  CLI::App* config_cmd = nullptr;
  define_config(app, config, config_cmd);
  SubscribeOptions subscribe;
  CheckOptions check;
  UpgradeOptions upgrade;
  PackagesCommands packages_cmds;
  CLI::App* packages_cmd = define_packages(app, subscribe, check, upgrade, packages_cmds);
  CLI::App* reset_cmd = app.add_subcommand("reset", "reset updater state, preferences to defaults.");
  CLI::App* history_cmd = app.add_subcommand("history", "view updater's history");
  RunOptions run;
  CLI::App* run_cmd = app.add_subcommand("run", "run updater daemon");
  run_cmd->add_flag("-d,--daemonize", run.daemonize, "Daemonzie updater runtime as a Windows Service.");
  std::vector<std::string> help_path;
  CLI::App* help_cmd = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help_cmd->add_option("command", help_path);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // The parser's own statuses differ by mistake; every refused line ends as a usage error.
    return ParserExit{app.exit(e) == 0 ? 0 : kExitUsage};
  }
  if (app.get_subcommands().empty()) {
    std::cerr << app.help();
    return ParserExit{kExitUsage};
  }
  if (help_cmd->parsed()) {
    show_help_of(app, help_path);
    return ParserExit{0};
  }
  if (config_cmd->parsed()) {
    line.command = config;
  } else if (packages_cmd->parsed()) {
    PackagesOptions packages;
    if (packages_cmds.subscribe->parsed()) packages.command = subscribe;
    if (packages_cmds.check->parsed()) packages.command = check;
    if (packages_cmds.upgrade->parsed()) packages.command = upgrade;
    line.command = packages;
  } else if (reset_cmd->parsed()) {
    line.command = ResetOptions{};
  } else if (history_cmd->parsed()) {
    line.command = HistoryOptions{};
  } else {
    line.command = run;
  }
  return line;
}

}  // namespace zx::updater::cli
