#include "platform/fs/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace zx::platform::fs {

Result<ProgramResult> RunProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no program to run");
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  // The program gets its three streams and nothing of this process besides.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return fail("start " + argv[0] + ": " + std::strerror(rc));
  }
  ProgramResult result;
  char buf[4096];
  for (;;) {
    auto n = ::read(pipefd[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

Result<int> RunProgramAttached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no program to run");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // The program shares this process's three streams and nothing else of it.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("start " + argv[0] + ": " + std::strerror(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

// Where execvp would find the program, worked out before fork: the child of a threaded process
// may only make calls that are safe there, and the search allocates.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view dirs = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

Status StartProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no program to run");
  std::string path = FindProgram(argv[0]);
  if (path.empty()) return fail("start " + argv[0] + ": " + std::strerror(ENOENT));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return fail(std::string("open /dev/null: ") + std::strerror(errno));
  int report[2];  // the grandchild writes its errno here when exec fails; exec closes it
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(devnull);
    return fail(std::string("pipe: ") + std::strerror(errno));
  }
  pid_t child = ::fork();
  if (child == 0) {
    // Only calls that are safe in the child of a threaded process from here on.
    ::setsid();
    if (::fork() != 0) ::_exit(0);  // the intermediate child ends at once; init adopts the program
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    // None of this process's descriptors (sockets, stores) may live on in the program.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(path.c_str(), args.data(), environ);
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  int forkErr = errno;
  ::close(devnull);
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return fail(std::string("fork: ") + std::strerror(forkErr));
  }
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  int execErr = 0;
  ssize_t n;
  while ((n = ::read(report[0], &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof execErr)) return fail("start " + argv[0] + ": " + std::strerror(execErr));
  return {};
}

}  // namespace zx::platform::fs
