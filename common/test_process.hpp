#pragma once

// For tests: which processes run on this machine, as /proc shows them, to check that what a
// test started has ended. A zombie (ended, not yet reaped by its parent) counts as ended.

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace zx::testing {

// Whether the process exists and has not ended.
inline bool ProcessRunning(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "pid (comm) state ...": the name may hold blanks and parentheses, the state follows the last ')'.
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The running processes whose command line (arguments joined by blanks) contains `text`.
inline std::vector<pid_t> ProcessesWhoseCommandHolds(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto& c : cmd) c = c == '\0' ? ' ' : c;
    const pid_t pid = std::stoi(name);
    if (cmd.find(text) != std::string::npos && ProcessRunning(pid)) found.push_back(pid);
  }
  return found;
}

}  // namespace zx::testing
