#include <fmt/format.h>

#include "platform/fs/fs.hpp"
#include "provider/drive_interface/callback/hydrate.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/logging/trace.hpp"
#include "provider/shell_extension_interface/httpserver/form.hpp"
#include "provider/shell_extension_interface/httpserver/handlers.hpp"

namespace zx::skyfold::httpserver {
namespace {

// A file whose data is not all on disk is filled from the drive client first: the plain file
// left behind by the revert then holds the user's data, not the zeros or holes the platform
// would leave, which the watcher would upload over the server's copy.
zx::Status hydrateBeforeRevert(UserContext& user, const std::string& path, std::int64_t size,
                               const placeholder::StandardAndEntryInfo& info, const zx::log::Entry& log) {
  if (size <= 0 || info.StandardInfo.OnDiskDataSize == size) return {};
  auto trace = logging::RandomTrace(logging::TracePrefixHTTP);
  if (!trace) return zx::fail(trace.error());
  auto job = callback::NewOutOfBandHydrateJob(user, path, info.EntryInfo, size, *trace + "-revert");
  job->LogEntry = log;
  if (auto filled = callback::hydrateOutOfBand(job, user); !filled) return filled;
  // A hydration that was cancelled or met another one counts as handled: only the data on
  // disk tells.
  auto after = placeholder::StandardInfoFromPath(path);
  if (!after) return zx::fail(after.error());
  if (after->OnDiskDataSize != size)
    return zx::fail(fmt::format("{} of {} bytes on disk", after->OnDiskDataSize, size));
  return {};
}

}  // namespace

httpResult revertPlaceholderHandler(net::HttpResponse&, const Request& r, const UserContextMap& users,
                                    const zx::log::Entry&) {
  auto target = extractUserAndPath(r, users);
  if (!target) return failed(400, target.error());
  const auto& [user, path] = *target;
  const zx::log::Entry log = user->LogEntry.WithField("path", path);

  auto status = platform::fs::Stat(path);
  if (!status) return failed(500, status.error().wrap(fmt::format("Failed to stat path {}", path)));
  if (!status->is_dir) {
    auto info = placeholder::InfoFromPath(path);
    if (!info) return failed(500, info.error().wrap(fmt::format("Failed to get placeholder info for path {}", path)));
    if (auto filled = hydrateBeforeRevert(*user, path, status->size, *info, log); !filled) {
      log.WithError(filled.error()).Error("[HTTP] failed to hydrate before revert");
      return failed(500, filled.error().wrap("failed to hydrate before revert"));
    }
  }
  if (auto reverted = placeholder::RevertPlaceholderFromPath(path); !reverted)
    return failed(500, reverted.error().wrap(fmt::format("Failed to revert placeholder at path {}", path)));
  return ok();
}

}  // namespace zx::skyfold::httpserver
