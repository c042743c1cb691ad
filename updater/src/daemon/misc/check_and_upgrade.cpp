#include "updater/src/daemon/misc/check_and_upgrade.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/url/url.hpp"

#include "updater/src/context/installer.hpp"
#include "updater/src/context/log_facade.hpp"
#include "updater/src/context/store.hpp"
#include "updater/src/daemon/misc/replay.hpp"
#include "updater/src/daemon/misc/signature.hpp"
#include "updater/src/daemon/misc/temp_archive.hpp"
#include "updater/src/registry/registry.hpp"

namespace zx::updater::daemon::misc {
namespace {

using context::LogLevel;
constexpr std::string_view kCycleTarget = "updater::daemon::misc";

// The record names the statement that logs, not this line.
void Log(LogLevel level, std::string text, std::source_location location = std::source_location::current()) {
  context::log(level, kCycleTarget, std::move(text), location);
}

}  // namespace

Status check_and_upgrade(const context::UpdaterContext& ctx, std::vector<context::Package> packages,
                         std::string default_channel) {
  for (auto& package : packages) {
    Log(LogLevel::Info, fmt::format("======== Checking for updates: {} ========", package.name));
    std::string channel;
    if (package.channel) {
      channel = *package.channel;
    } else {
      Log(LogLevel::Debug, fmt::format("Using default channel '{}' for {}", default_channel, package.name));
      channel = default_channel;
    }
    auto info = registry::get_package_info(ctx, package.name, channel);
    if (!info) return fail(info.error());
    const std::string version = info->version.to_string();
    Log(LogLevel::Info, fmt::format("Registry reports latest version: {} v{}", info->name, version));
    auto wanted = context::should_update(ctx, *info);
    if (!wanted) return fail(wanted.error());
    if (!*wanted) {
      Log(LogLevel::Debug, fmt::format("Skipping update for {} (should_update returned false)", package.name));
      continue;
    }
    auto& kept = *ctx.kept_archives;
    context::ArchiveFile file;
    std::size_t size = 0;
    if (auto earlier = kept.extract(info->name); earlier && earlier.mapped().offered == *info) {
      // The bytes verified then against this record's signature.
      file = std::move(earlier.mapped().file);
      size = earlier.mapped().size;
      if (::lseek(file.fd(), 0, SEEK_SET) != 0) return fail(Error("failed to rewind the kept archive"));
      Log(LogLevel::Info, fmt::format("Using the archive downloaded before: {} bytes", size));
    } else {
      Log(LogLevel::Info, fmt::format("Downloading update package from: {}", url::for_log(info->link)));
      auto archive = registry::download_archive(ctx, info->link);
      // A download cut off by the service's stop is no failed attempt of the version.
      if (!archive && ctx.stopping.done()) return fail(archive.error());
      if (!archive) {
        Log(LogLevel::Error, fmt::format("Failed to download archive: {}", archive.error().message()));
        return context::record_action(ctx, *info, "failure");
      }
      Log(LogLevel::Info, fmt::format("Downloaded {} bytes", archive->size()));
      Log(LogLevel::Debug, "Verifying signature...");
      if (!signature_accepted(info->metadata.signature, *archive, ctx.trusted_keys)) {
        Log(LogLevel::Error, fmt::format("Invalid signature for {} v{}! Skipping update.", info->name, version));
        continue;
      }
      Log(LogLevel::Info, "Signature verified successfully");
      auto refusal = replay_refusal(ctx, *info, *archive);
      if (!refusal) return fail(refusal.error());
      if (*refusal) continue;
      auto written = write_temp_archive(*archive);
      if (!written) return fail(written.error());
      file = std::move(*written);
      size = archive->size();
    }
    Log(LogLevel::Info, fmt::format("Starting installation for {} v{}", info->name, version));
    // A second descriptor of the file, kept only when the installation waits for a user.
    context::KeptArchive aside{*info, context::ArchiveFile(::fcntl(file.fd(), F_DUPFD_CLOEXEC, 0)), size};
    auto installed = context::install_package(ctx, std::move(*info), std::move(file));
    if (!installed) return fail(installed.error());
    if (*installed == context::InstallOutcome::SkippedForConsole && aside.file.fd() >= 0)
      kept.emplace(aside.offered.name, std::move(aside));
  }
  return {};
}

}  // namespace zx::updater::daemon::misc
