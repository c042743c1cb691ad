#include "updater/src/daemon/misc/replay.hpp"

#include <fmt/format.h>

#include "common/digest.hpp"
#include "updater/src/context/installed_archives.hpp"
#include "updater/src/context/log_facade.hpp"

namespace zx::updater::daemon::misc {

Result<std::optional<std::string>> replay_refusal(const context::UpdaterContext& ctx,
                                                  const context::PackageInfo& offered, std::string_view archive) {
  const std::string digest = digest::sha256_hex(archive);
  auto earlier = context::archive_taken_for_other(ctx, offered, digest);
  if (!earlier) return fail(earlier.error());
  if (*earlier) {
    std::string refusal = fmt::format("Refusing {} v{}: its archive (SHA-256 {}) is the one installed as {} v{}",
                                      offered.name, offered.version.to_string(), digest, (*earlier)->name,
                                      (*earlier)->version.to_string());
    context::log(context::LogLevel::Error, "updater::daemon::misc", refusal);
    return refusal;
  }
  if (auto kept = context::remember_archive(ctx, offered, digest); !kept) return fail(kept.error());
  return std::optional<std::string>();
}

}  // namespace zx::updater::daemon::misc
