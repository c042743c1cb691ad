#include "updater/src/cli/packages_command.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "updater/src/cli/confirm.hpp"
#include "updater/src/context/diagnostic_text.hpp"
#include "updater/src/context/installer.hpp"
#include "updater/src/context/os_text.hpp"
#include "updater/src/context/store.hpp"
#include "updater/src/daemon/misc/replay.hpp"
#include "updater/src/daemon/misc/signature.hpp"
#include "updater/src/daemon/misc/temp_archive.hpp"
#include "updater/src/registry/registry.hpp"

namespace zx::updater::cli {
namespace {

using context::Action;
using context::ExtendedFileType;
using context::ExtendedPackageInfo;
using context::PackageInfo;

constexpr std::string_view kManual = "manual subscription";

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

Status list(const context::UpdaterContext& ctx) {
  auto packages = context::load_packages(ctx);
  if (!packages) return fail(packages.error());
  std::cout << context::to_diagnostic(*packages) << std::endl;
  return {};
}

// The journal gets a success at the version already installed, so that the service installs
// only newer ones; the journal is written before the list.
Status subscribe(const context::UpdaterContext& ctx, const SubscribeOptions& o) {
  auto version = context::Version::parse(o.version);
  if (!version) return fail(version.error());
  auto packages = context::load_packages(ctx);
  if (!packages) return fail(packages.error());
  packages->push_back(context::Package{o.package, o.channel});
  auto journal = context::load_history(ctx);
  if (!journal) return fail(journal.error());
  auto now = context::seconds_since_epoch();
  if (!now) return fail(now.error());
  ExtendedPackageInfo record{o.package, *version, std::string(kManualSubscriptionLink),
                             {ExtendedFileType::TarFile, std::string(kManual), std::string(kManual), 0}};
  journal->push_back(Action{Action::Kind::Success, *now, std::move(record)});
  if (auto saved = context::save_history(ctx, *journal); !saved) return saved;
  return context::save_packages(ctx, *packages);
}

Status check(const context::UpdaterContext& ctx, const CheckOptions& o) {
  auto config = context::load_config(ctx);
  if (!config) return fail(config.error());
  auto packages = context::load_packages(ctx);
  if (!packages) return fail(packages.error());
  std::vector<std::string> names = o.packages;
  if (names.empty()) {
    for (const auto& p : *packages) names.push_back(p.name);
  }
  const std::string channel = o.channel.value_or(config->channel);
  // Every name is asked and its outcome printed; a query that failed fails the command, with the
  // first failure as the cause, so that a script sees it in the exit status.
  std::vector<std::string> failed;
  std::optional<Error> first_failure;
  for (const auto& name : names) {
    auto info = registry::get_package_info(ctx, name, channel);
    std::cout << context::to_diagnostic(info) << std::endl;
    if (info) continue;
    failed.push_back(name);
    if (!first_failure) first_failure = info.error();
  }
  if (first_failure) return fail(first_failure->wrap_as(fmt::format("failed to check {}", fmt::join(failed, ", "))));
  return {};
}

Status turn_autoupdate_off(const context::UpdaterContext& ctx) {
  auto config = context::load_config(ctx);
  if (!config) return fail(config.error());
  config->update.reset();
  return context::save_config(ctx, *config);
}

// The command fails only when the installation's journal could not be written.
Status installed(Result<context::InstallOutcome> outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return {};
}

Status install_local_archive(const context::UpdaterContext& ctx, const UpgradeOptions& o) {
  PackageInfo record{o.package, context::Version{0, 0, 1, {}, {}}, *o.archive,
                     {context::FileType::TarFile, std::string(kManual), o.entryscript.value_or(""), 0}};
  int fd = ::open(o.archive->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(context::os_text(errno));
  return installed(context::install_package(ctx, std::move(record), context::ArchiveFile(fd)));
}

Status install_from_registry(const context::UpdaterContext& ctx, const UpgradeOptions& o, const std::string& channel) {
  auto offered = registry::get_package_info(ctx, o.package, channel);
  if (!offered) return fail(offered.error());
  // An operator who names a version gets that version or nothing, never another one.
  if (o.version) {
    auto wanted = context::Version::parse(*o.version);
    if (!wanted) return fail(wanted.error());
    if (offered->version != *wanted) {
      return fail(fmt::format("the registry offers {} {} on channel {}, not the version {} asked for", o.package,
                              offered->version.to_string(), channel, wanted->to_string()));
    }
  }
  auto archive = registry::download_archive(ctx, offered->link);
  if (!archive) return fail(archive.error());
  if (!daemon::misc::signature_accepted(offered->metadata.signature, *archive, ctx.trusted_keys)) {
    return fail("invalid signature!");
  }
  auto refusal = daemon::misc::replay_refusal(ctx, *offered, *archive);
  if (!refusal) return fail(refusal.error());
  if (*refusal) return fail(std::move(**refusal));
  auto file = daemon::misc::write_temp_archive(*archive);
  if (!file) return fail(file.error());
  std::string().swap(*archive);
  return installed(context::install_package(ctx, std::move(*offered), std::move(*file)));
}

Status upgrade(const context::UpdaterContext& ctx, const UpgradeOptions& o) {
  auto config = context::load_config(ctx);
  if (!config) return fail(config.error());
  const std::string channel = o.channel.value_or(config->channel);
  if (o.archive || o.version) {
    if (!o.yes) {
      auto yes = confirm(fmt::format("Specifying a specific {} disables autoupdate. Do you want to continue?",
                                     o.archive ? "archive" : "version"));
      if (!yes) return fail(yes.error());
      if (!*yes) return {};
    }
    if (auto off = turn_autoupdate_off(ctx); !off) return off;
  }
  if (o.archive) return install_local_archive(ctx, o);
  return install_from_registry(ctx, o, channel);
}

}  // namespace

Status handle_packages(const context::UpdaterContext& ctx, const PackagesOptions& options) {
  if (!options.command) return list(ctx);
  return std::visit(Overloaded{
                        [&](const SubscribeOptions& o) { return subscribe(ctx, o); },
                        [&](const CheckOptions& o) { return check(ctx, o); },
                        [&](const UpgradeOptions& o) { return upgrade(ctx, o); },
                    },
                    *options.command);
}

}  // namespace zx::updater::cli
