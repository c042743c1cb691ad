#include "provider/cli/process_groups.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/fs/paths.hpp"

namespace zx::skyfold::cli {
namespace {

std::string relativeTo(const std::string& folder, const std::string& path) {
  if (folder.empty()) return path;
  const char separator = platform::fs::IsNativePath(folder) ? '/' : '\\';
  std::string prefix = folder;
  if (!prefix.ends_with(separator)) prefix += separator;
  return path.starts_with(prefix) && path.size() > prefix.size() ? path.substr(prefix.size()) : path;
}

}  // namespace

std::vector<processLocks> groupByProcess(const LocksByPath& locks) {
  std::map<std::uint32_t, processLocks> byPid;
  for (const auto& [path, processes] : locks) {
    for (const auto& p : processes) {
      auto [it, added] = byPid.try_emplace(p.PID, processLocks{p, {}});
      it->second.paths.push_back(path);
    }
  }
  std::vector<processLocks> groups;
  for (auto& [pid, group] : byPid) {
    std::sort(group.paths.begin(), group.paths.end());
    groups.push_back(std::move(group));
  }
  std::sort(groups.begin(), groups.end(), [](const processLocks& a, const processLocks& b) {
    if (a.process.AppName != b.process.AppName) return a.process.AppName < b.process.AppName;
    return a.process.PID < b.process.PID;
  });
  return groups;
}

zx::Status printProcessGroups(std::ostream& out, const LocksByPath& locks, const std::string& folder) {
  std::string text;
  bool first = true;
  for (const auto& group : groupByProcess(locks)) {
    if (!first) text += "\n";
    first = false;
    const auto& p = group.process;
    text += fmt::format("{}   PID {}   {}", p.AppName, p.PID, p.AppType.String());
    if (!p.ServiceShortName.empty()) text += " " + p.ServiceShortName;
    text += p.Restartable ? "   restartable\n" : "   not restartable\n";
    if (!p.ExePath.empty()) text += fmt::format("  {}\n", p.ExePath);
    text += fmt::format("  locked files ({}):\n", group.paths.size());
    for (const auto& path : group.paths) text += fmt::format("    {}\n", relativeTo(folder, path));
  }
  if (!out.write(text.data(), static_cast<std::streamsize>(text.size())).flush()) {
    return zx::fail("failed to print locking processes");
  }
  return {};
}

}  // namespace zx::skyfold::cli
