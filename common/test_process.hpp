#pragma once

// For tests: which processes run on this machine, as /proc shows them, to check that what a
// test started has ended. A zombie (ended, not yet reaped by its parent) counts as ended.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.hpp"

namespace zx::testing {

// The text of a file of /proc/<pid>, empty once the process has gone: a process that ends
// between the open and the read makes the read fail (ESRCH), which a stream would throw.
inline std::string ReadProcFile(const std::filesystem::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text.clear();
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Whether the process exists and has not ended.
inline bool ProcessRunning(pid_t pid) {
  const std::string stat = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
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
    std::string cmd = ReadProcFile(entry.path() / "cmdline");
    for (auto& c : cmd) c = c == '\0' ? ' ' : c;
    const pid_t pid = std::stoi(name);
    if (cmd.find(text) != std::string::npos && ProcessRunning(pid)) found.push_back(pid);
  }
  return found;
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM") or as a count ("Threads"); 0 when the
// process or the field is not there.
inline std::uint64_t ProcStatus(pid_t pid, const std::string& field) {
  const std::string status = ReadProcFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\n" + field + ":");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + field.size() + 2, nullptr, 10);
}

// One descriptor that a process holds: what it refers to and whether an exec closes it.
struct HeldDescriptor {
  int fd = -1;
  std::string target;  // "socket:[123]", a path, "anon_inode:[eventfd]", ...
  bool closeOnExec = false;
};

inline std::vector<HeldDescriptor> HeldDescriptors(pid_t pid) {
  std::vector<HeldDescriptor> held;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc / "fd", ec)) {
    HeldDescriptor d;
    d.fd = std::stoi(entry.path().filename().string());
    d.target = std::filesystem::read_symlink(entry.path(), ec).string();
    // "flags:" holds the open flags in octal; O_CLOEXEC among them marks close-on-exec.
    const std::string info = ReadProcFile(proc / "fdinfo" / entry.path().filename());
    const auto at = info.find("flags:");
    if (at == std::string::npos) continue;  // closed meanwhile
    d.closeOnExec = (std::strtoul(info.c_str() + at + 6, nullptr, 8) & O_CLOEXEC) != 0;
    held.push_back(std::move(d));
  }
  return held;
}

// Waits for the program to end, killing it (with its group, when it leads one) once `limit` has
// passed: a program that never ends then fails the test with status -1 instead of holding it.
inline int WaitWithin(ChildProcess& program, std::chrono::milliseconds limit) {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::jthread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return ended; })) program.SendKill();
  });
  const int status = program.Wait();
  {
    std::lock_guard lock(mu);
    ended = true;
  }
  cv.notify_one();
  return status;
}

}  // namespace zx::testing
