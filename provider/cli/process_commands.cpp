#include "provider/cli/process_commands.hpp"

#include <fmt/format.h>

#include "common/log/logger.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/paths.hpp"
#include "provider/cli/process_groups.hpp"
#include "provider/rstrtmgr/rstrtmgr.hpp"
#include "provider/start/startup.hpp"

namespace zx::skyfold::cli {
namespace {

zx::Status write(std::ostream& out, const std::string& text, std::string_view failure) {
  if (!out.write(text.data(), static_cast<std::streamsize>(text.size())).flush()) return zx::fail(std::string(failure));
  return {};
}

zx::Result<platform::fs::FileInfo> examine(const std::string& path) {
  auto info = platform::fs::Stat(path);
  if (!info) return zx::fail(info.error().wrap("cannot access path"));
  return info;
}

zx::Status printProcesses(std::ostream& out, const std::string& path,
                          const std::vector<rstrtmgr::ProcessInfo>& processes) {
  if (processes.empty()) {
    return write(out, fmt::format("no running process is holding {} open\n", path), "failed to print no-process message");
  }
  return printProcessGroups(out, {{path, processes}});
}

zx::Status printDirectoryProcesses(std::ostream& out, const std::string& folder, const LocksByPath& locks) {
  if (locks.empty()) {
    return write(out, fmt::format("no running process is holding a file in {} open\n", folder),
                 "failed to print no-process message");
  }
  if (auto s = write(out, fmt::format("Scanning {}\n\n", folder), "failed to print scanned directory"); !s) return s;
  return printProcessGroups(out, locks, folder);
}

}  // namespace

zx::Status runListProcess(const ListProcessOptions& options, std::ostream& out) {
  std::string path;
  if (!options.path.empty()) {
    path = platform::fs::Clean(options.path);
  } else if (!options.userID.empty()) {
    auto root = start::GetSyncRootPath(options.userID);
    if (!root) return zx::fail(root.error().wrap(fmt::format("GetSyncRootPath failed for: {}", options.userID)));
    path = *root;
  } else {
    return zx::fail("either --path or --user-id is required");
  }
  path = platform::fs::Clean(path);
  auto info = examine(path);
  if (!info) return zx::fail(info.error());
  auto entry = zx::log::Entry().WithField("path", path);
  if (info->is_dir) {
    std::vector<rstrtmgr::DirectoryOption> dirOptions;
    if (options.kernel32) dirOptions.push_back(rstrtmgr::WithKernel32Traversal());
    auto scan = rstrtmgr::GetLockingProcessesInDirectory(path, entry, dirOptions);
    if (!scan.status) return zx::fail(scan.status.error().wrap("failed to get locking processes in directory"));
    return printDirectoryProcesses(out, path, scan.locks);
  }
  auto processes = rstrtmgr::GetLockingProcesses({path}, entry);
  if (!processes) return zx::fail(processes.error().wrap("GetLockingProcesses for path"));
  return printProcesses(out, path, *processes);
}

zx::Status runCloseProcess(const CloseProcessOptions& options, std::ostream& out) {
  const std::string path = platform::fs::Clean(options.path);
  auto info = examine(path);
  if (!info) return zx::fail(info.error());
  if (info->is_dir) return zx::fail("path must be a file, not a directory");
  auto entry = zx::log::Entry().WithField("path", path);
  auto closed = rstrtmgr::CloseLockingProcesses({path}, options.force, options.restart, entry);
  if (!closed.status) return zx::fail(closed.status.error().wrap("CloseLockingProcesses for path"));
  if (closed.processes.empty()) {
    return write(out, fmt::format("no running process is holding {} open\n", path), "failed to print no-process message");
  }
  return write(out, fmt::format("closed: {}\n", rstrtmgr::DescribeProcesses(closed.processes)),
               "failed to print closed processes");
}

}  // namespace zx::skyfold::cli
