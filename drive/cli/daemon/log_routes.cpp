// "/logs/get": the user's activity logs; "/log/stacktrace": a dump of every thread's stack
// into the daemon's log folder, which the diagnostics collector and the command line ask for.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/thread_stacks.hpp"
#include "drive/cli/daemon/handlers.hpp"
#include "drive/cli/daemon/params.hpp"
#include "drive/cli/daemon/route_support.hpp"
#include "drive/filesync_daemon/activitylogs/logs.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/util/config.hpp"

namespace zx::daemon {
namespace {

constexpr std::size_t kStackDumpLimit = 1024 * 1024;

// Owner-only: the stacks name the paths and users the daemon is working on.
Status writePrivateFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  // A file left by an earlier dump keeps its mode through O_CREAT: set it again.
  ::fchmod(fd, 0600);
  while (!data.empty()) {
    auto n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = fail(fmt::format("write {}: {}", path, std::strerror(errno)));
      ::close(fd);
      return err;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(fmt::format("close {}: {}", path, std::strerror(errno)));
  return {};
}

constexpr std::int64_t kDefaultLogLimit = 100;

// The zone offset that an RFC 3339 text was written in: the server is asked in that zone.
std::chrono::seconds zoneOffset(std::string_view text) {
  if (text.size() < 6 || text.back() == 'Z' || text.back() == 'z') return std::chrono::seconds(0);
  const auto zone = text.substr(text.size() - 6);
  if ((zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::chrono::seconds(0);
  const int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
  const int minutes = (zone[4] - '0') * 10 + (zone[5] - '0');
  const std::chrono::seconds offset = std::chrono::hours(hours) + std::chrono::minutes(minutes);
  return zone[0] == '-' ? -offset : offset;
}

// An optional decimal field: absent gives the default; not a number is a request error; a
// negative number fails with `negative` (as is).
std::expected<std::int64_t, HandlerError> optionalCount(Request& r, std::string_view key, std::int64_t defaultValue,
                                                        std::string_view negative) {
  if (r.Value(key).empty()) return defaultValue;
  auto n = extractInt(r, key);
  if (!n) return badRequest(n.error());
  if (*n < 0) return asIs(Error(std::string(negative)));
  return *n;
}

std::vector<std::string> allValues(Request& r, std::string_view key) {
  const auto* values = r.Values(key);
  return values ? *values : std::vector<std::string>{};
}

}  // namespace

HandlerResult getIndexedLogs(Request& r, Env& env) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  if (!uid) return badRequest(uid.error());
  auto user = env.UserStore().GetFilesyncUser(*uid);
  if (!user) return badRequest(user.error());
  activitylogs::LogSearchFilter filter;
  auto admin = extractBool(r, "is_admin");
  if (!admin) return badRequest(admin.error());
  filter.Admin = *admin;
  auto toIndex = optionalCount(r, "to_index", 0, "to_index must be a positive number");
  if (!toIndex) return std::unexpected(toIndex.error());
  filter.ToIndex = static_cast<std::uint64_t>(*toIndex);
  if (auto topic = r.Value("topic"); !topic.empty()) filter.Topics = {std::string(topic)};
  filter.Actions = allValues(r, "actions");
  filter.UserIDs = allValues(r, "user_ids");
  const std::string start(r.Value("start_time")), end(r.Value("end_time"));
  auto [from, to] = requestedTime(start, end);
  auto limit = optionalCount(r, "limit", kDefaultLogLimit, "limit must be a positive number");
  if (!limit) return std::unexpected(limit.error());
  // The search needs a whole period: without one the caller learns it before any server call.
  if (!from || !to) return badRequest(Error(activitylogs::ErrLogTimeRangeRequired));
  filter.StartDate = activitylogs::LogTime{*from, zoneOffset(start)};
  filter.EndDate = activitylogs::LogTime{*to, zoneOffset(end)};

  auto ws = poolClient(**user);
  if (!ws) return asIs(ws.error());
  auto logs = activitylogs::GetIndexedLogs(**ws, (*user)->CollectionsMonitor(), static_cast<std::uint64_t>(*limit),
                                           filter);
  if (!logs) return badRequest(logs.error());
  return jsonResponse(nlohmann::ordered_json::parse(activitylogs::MarshalJSON(*logs)));
}

HandlerResult logStacktrace(Request&, Env& env) {
  std::string stacks = AllThreadStacks();
  if (stacks.size() > kStackDumpLimit) stacks.resize(kStackDumpLimit);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto path = fmt::format("{}/filesync_stacktrace_{}.log", env.Config().LogDir(), seconds.count());
  if (auto st = writePrivateFile(path, stacks); !st) return std::unexpected(st.error());
  return textResponse{"OK"};
}

}  // namespace zx::daemon
