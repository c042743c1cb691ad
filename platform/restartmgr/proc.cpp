#include "platform/restartmgr/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace zx::platform::restartmgr {
namespace {

std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::optional<std::string> ReadLink(const std::string& path) {
  char buf[4096];
  auto n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// The fields after the command name of /proc/<pid>/stat (the name may hold blanks).
std::optional<std::vector<std::string>> StatFields(int pid) {
  auto stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat->substr(close + 1));
  return std::vector<std::string>(std::istream_iterator<std::string>(rest), {});
}

}  // namespace

std::optional<unsigned long long> StartTicks(int pid) {
  auto fields = StatFields(pid);
  // Field 22 of the record, the 20th after the name.
  if (!fields || fields->size() < 20) return std::nullopt;
  return std::strtoull((*fields)[19].c_str(), nullptr, 10);
}

bool Running(int pid) {
  auto fields = StatFields(pid);
  return fields && !fields->empty() && (*fields)[0] != "Z" && (*fields)[0] != "X";
}

std::vector<int> Holders(dev_t dev, ino_t ino) {
  std::vector<int> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (auto* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::string fds = "/proc/" + std::string(e->d_name) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) continue;  // another user's process, or gone
    while (auto* fd = ::readdir(dir)) {
      if (fd->d_name[0] == '.') continue;
      struct stat st{};
      if (::fstatat(::dirfd(dir), fd->d_name, &st, 0) == 0 && st.st_dev == dev && st.st_ino == ino) {
        pids.push_back(static_cast<int>(pid));
        break;
      }
    }
    ::closedir(dir);
  }
  ::closedir(proc);
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<Launch> LaunchOf(int pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  auto exe = ReadLink(base + "/exe");
  auto cwd = ReadLink(base + "/cwd");
  auto cmdline = ReadWhole(base + "/cmdline");
  auto environ = ReadWhole(base + "/environ");
  if (!exe || !cwd || !cmdline || !environ) return std::nullopt;
  Launch launch{*exe, SplitNul(*cmdline), *cwd, SplitNul(*environ)};
  if (launch.argv.empty()) return std::nullopt;
  return launch;
}

bool Relaunch(const Launch& launch) {
  std::vector<char*> argv;
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (const auto& e : launch.env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (child == 0) {
    // The middle process leaves at once, so the program is nobody's child here and leaves no zombie.
    ::close(report[0]);
    if (::fork() != 0) ::_exit(0);
    ::setsid();
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    // Nothing of this process but the streams may live on in the program it starts again; the
    // report pipe stays usable until the exec closes it with the rest.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    if (::chdir(launch.cwd.c_str()) == 0) ::execve(launch.exe.c_str(), argv.data(), env.data());
    char failed = 1;
    (void)!::write(report[1], &failed, 1);
    ::_exit(127);
  }
  ::close(report[1]);
  ::waitpid(child, nullptr, 0);
  char failed = 0;
  bool started = ::read(report[0], &failed, 1) == 0;  // closed on exec
  ::close(report[0]);
  return started;
}

}  // namespace zx::platform::restartmgr
