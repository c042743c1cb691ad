/*
 * Answers questions about a path from the user context's state: whether it is the sync root or
 * directly inside it, whether it lies in an ignored or rescanning folder, and whether a local job
 * is running on it. Folder sets match everything below their entries, while the job lookups take
 * the path text as given. A separate search finds the icon library on disk.
 */
#include <filesystem>
#include <system_error>

#include "common/winpath.hpp"
#include "platform/win32/library.hpp"
#include "platform/fs/fs.hpp"
#include "provider/osutil/paths.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::usercontext {

namespace {

// The stored entry is the base of the comparison: an entry C:\r\dir covers C:\r\dir\a but not its
// parent C:\r. An empty set covers nothing.
bool AnyHolds(const PathSet& set, std::string_view path) {
  bool held = false;
  for (const auto& [ignored, unused] : set.Snapshot()) {
    zx::log::Entry log;
    held = osutil::IsSubPathOrEqual(ignored, path, log);
    zx::log::Entry().WithField("path", path).WithField("ignoredPath", ignored).WithField("isSubPathOrEqual", held).Trace(
        "");
    if (held) break;
  }
  return held;
}

}  // namespace

bool UserContext::IsSyncRootPath(std::string_view fullPath) const {
  return zx::winpath::equal_fold(zx::winpath::clean(fullPath), zx::winpath::clean(UserInfo->SyncRootPath));
}

bool UserContext::IsDirectChildOfSyncRoot(std::string_view fullPath) const {
  // Only the immediate parent counts: with the root C:\sync, C:\sync\a passes, but C:\sync\a\b has
  // the parent C:\sync\a and fails.
  return zx::winpath::equal_fold(zx::winpath::dir(zx::winpath::clean(fullPath)),
                                 zx::winpath::clean(UserInfo->SyncRootPath));
}

bool UserContext::IsPathIgnored(std::string_view path) const { return AnyHolds(IgnorePath, path); }
bool UserContext::IsIgnorePinFetchInProgress(std::string_view path) const { return AnyHolds(PinnedDirRescaning, path); }

bool UserContext::HasOnGoingLocalJob(const std::string& path, const zx::log::Entry& log) const {
  if (OnGoingLocalWriteJob.Load(path)) {
    log.Info("[ONGOING] has ongoing local write job");
    return true;
  }
  if (OnGoingLocalCreateJob.Load(path)) {
    log.Info("[ONGOING] has ongoing local create job");
    return true;
  }
  return false;
}

std::string GetZxIconDLLPath(const drivehttp::ZembrixMode& mode, const zx::log::Entry& log) {
  namespace stdfs = std::filesystem;
  constexpr const char* kName = "zxicons.dll";
  auto exists = [](const stdfs::path& p) { return platform::fs::Stat(p.string()).has_value(); };
  char exe[4096];
  const auto length = platform::win32::GetModuleFileNameA(nullptr, exe, sizeof exe);
  // The call returns 0 on failure and the full buffer size when the path was cut short, so only a
  // length strictly between them is a whole path.
  const bool exeKnown = length > 0 && length < sizeof exe;
  std::vector<stdfs::path> candidates;
  if (exeKnown) candidates.push_back(stdfs::path(std::string(exe, length)).parent_path() / kName);
  // The working directory is the caller's choice: only development runs look there.
  if (mode != drivehttp::ModeProd) {
    std::error_code wdErr;
    const stdfs::path wd = stdfs::current_path(wdErr);
    if (wdErr) {
      log.WithError(zx::Error(wdErr.message())).Error("could not determine working directory for zxicons.dll search");
      return {};
    }
    if (!exeKnown) candidates.push_back(wd.parent_path() / kName);
    candidates.push_back(wd / "shell_extension" / "Release" / "x64" / kName);
    candidates.push_back(wd.parent_path() / "shell_extension" / "Release" / "x64" / kName);
  }
  // The order of the candidates is their priority: a library beside the executable wins over the
  // build folders. With no candidates, as in production when the executable's path is unknown, the
  // result is empty.
  for (const auto& c : candidates)
    if (exists(c)) return c.string();
  log.Error("zxicons.dll not found in any expected locations");
  return {};
}

}  // namespace zx::skyfold::usercontext
