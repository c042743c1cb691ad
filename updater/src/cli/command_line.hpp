#pragma once

// The update service's command line: global options before exactly one subcommand, each with
// its own options. Values are kept as given; the commands apply the defaults.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zx::updater::cli {

struct ConfigOptions {
  std::optional<std::string> registry;
  bool autoupdate = false;
  bool disable_autoupdate = false;
  std::optional<std::string> frequency;
  std::optional<std::string> attempts;
  std::optional<std::string> channel;
};

struct SubscribeOptions {
  std::string package;
  std::string version;
  std::optional<std::string> channel;
};

struct CheckOptions {
  std::vector<std::string> packages;
  std::optional<std::string> channel;
};

struct UpgradeOptions {
  std::string package;
  std::optional<std::string> channel;
  std::optional<std::string> version;
  std::optional<std::string> archive;
  std::optional<std::string> entryscript;
  bool yes = false;
};

struct PackagesOptions {
  // None: `packages` alone, which lists the subscriptions.
  std::optional<std::variant<SubscribeOptions, CheckOptions, UpgradeOptions>> command;
};

struct ResetOptions {};
struct HistoryOptions {};

struct RunOptions {
  bool daemonize = false;
};

using Subcommand = std::variant<ConfigOptions, PackagesOptions, ResetOptions, HistoryOptions, RunOptions>;

struct CommandLine {
  bool debug = false;
  std::optional<std::string> data_directory;
  Subcommand command;
};

// A parse that ran nothing: the parser wrote its help or version (status 0) or its usage error
// (status 2), and the process ends with this status.
struct ParserExit {
  int status = 0;
};

std::variant<CommandLine, ParserExit> build_cli(int argc, const char* const* argv);

}  // namespace zx::updater::cli
