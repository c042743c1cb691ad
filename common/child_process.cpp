/*
 * Starts a program with posix_spawn, reads its output through a pipe, and signals and reaps it.
 * Start prepares the descriptors and hands the parent's ends to the ChildProcess, whose destructor
 * kills the program and closes them. Output collects in pending_, from which NextLine cuts lines
 * and on which WaitForLine builds. Signalling and reaping share mu_ and pid_, so one thread can
 * send a signal while another is in Wait.
 */
#include "common/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <cstring>
#include <map>

extern char** environ;

namespace zx {
namespace {

// This process's environment with the overrides applied.
std::vector<std::string> childEnvironment(const std::vector<std::string>& overrides) {
  // Keyed by name, so a later entry replaces an earlier one: HOME=/a from this process and HOME=/b
  // from the overrides leave only HOME=/b. The overrides must therefore be put last. The result is
  // sorted by name.
  std::map<std::string, std::string> vars;
  auto put = [&](std::string_view entry) {
    auto eq = entry.find('=');
    vars[std::string(entry.substr(0, eq))] = std::string(entry);
  };
  for (char** e = environ; *e != nullptr; ++e) put(*e);
  for (const auto& o : overrides) put(o);
  std::vector<std::string> out;
  for (auto& [name, entry] : vars) out.push_back(std::move(entry));
  return out;
}

// The pointers lead into the strings of `texts`, which must outlive the result and stay unchanged.
// The closing null marks the end of the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(std::vector<std::string> argv, ChildOptions options) {
  if (argv.empty()) return fail("start: no program");
  auto env = options.envIsWhole ? options.env : childEnvironment(options.env);
  auto argvp = pointers(argv);
  auto envp = pointers(env);

  int pipefd[2];
  // Close-on-exec keeps these ends out of programs started meanwhile by other threads. A stray
  // copy of the write end would keep the output from ever ending.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  int inpipe[2] = {-1, -1};
  if (options.pipeStdin && ::pipe2(inpipe, O_CLOEXEC) != 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return fail(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets no end of the output pipe here. Once the parent closes its write end nobody
  // holds one, so the first read finds the end.
  if (options.noStreams) {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      if (fd == STDERR_FILENO && options.stderrFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, options.stderrFd, STDERR_FILENO);
      else
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
  } else {
    // The copy that dup2 makes does not carry close-on-exec, so it survives into the program while
    // the original descriptor is closed.
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
    if (options.pipeStdin) posix_spawn_file_actions_adddup2(&actions, inpipe[0], STDIN_FILENO);
    if (options.mergeStderr) posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDERR_FILENO);
    else if (options.stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stderrFd, STDERR_FILENO);
  }
  // The program gets its three streams and nothing else: a descriptor this process holds without
  // close-on-exec (a listening socket, say) would otherwise live on in it, and outlive us there.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // File actions run in order before the program is loaded, so a relative argv[0] is looked up
  // from the new folder.
  if (!options.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (options.ownProcessGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid, which is why signal can address
    // it as -pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  std::unique_ptr<ChildProcess> p(new ChildProcess());
  p->name_ = argv[0];
  p->group_ = options.ownProcessGroup;
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, argvp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  // The object owns the descriptor from here on, so the failure return below needs no clean-up:
  // the destructor closes it, and with pid_ still -1 there is nothing to signal or reap.
  p->out_ = pipefd[0];
  if (options.pipeStdin) {
    ::close(inpipe[0]);
    p->in_ = inpipe[1];
  }
  if (rc != 0) return fail("start " + argv[0] + ": " + std::strerror(rc));
  p->pid_ = pid;
  return p;
}

ChildProcess::~ChildProcess() {
  Kill();
  if (out_ >= 0) ::close(out_);
  if (in_ >= 0) ::close(in_);
}

void ChildProcess::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  // Marks the pipe as gone, so that WriteLine reports an error and the destructor does not close
  // the number again, which may by then belong to another file.
  in_ = -1;
}

Status ChildProcess::WriteLine(std::string_view line) {
  if (in_ < 0) return fail(name_ + ": standard input is not a pipe");
  // A program that has ended makes the write fail; it must not end this process too.
  static const bool sigpipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);
  (void)sigpipeIgnored;
  std::string text = std::string(line) + "\n";
  // A pipe may accept only part of the text, so the loop goes on from what was written. It blocks
  // while the pipe is full.
  for (std::size_t done = 0; done < text.size();) {
    auto n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(name_ + ": write to standard input: " + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::string> ChildProcess::NextLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Lines already read are served before the deadline is checked, so they are returned even with
    // a timeout of zero or less. One read may bring several: "a\nb\nc" gives a and b at once, and
    // c when the output ends.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(name_ + ": no line in time");
    pollfd fd{out_, POLLIN, 0};
    int n = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A poll that ran out goes round again, and the check of the time left makes the error.
    if (n <= 0) continue;
    char buf[4096];
    auto got = ::read(out_, buf, sizeof buf);
    if (got <= 0) {
      if (pending_.empty()) return fail(name_ + ": output ended");
      // Empties pending_ as it returns the unfinished last line, so the next call reports the end
      // of the output.
      return std::exchange(pending_, std::string());
    }
    pending_.append(buf, static_cast<std::size_t>(got));
  }
}

Result<std::string> ChildProcess::WaitForLine(std::string_view text, std::chrono::milliseconds timeout) {
  // One deadline covers all the lines, so a program that keeps printing others cannot extend the
  // wait. Lines that do not match are dropped.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = NextLine(left);
    if (!line) return fail(line.error().wrap("waiting for \"" + std::string(text) + "\""));
    if (line->find(text) != std::string::npos) return line;
  }
}

int ChildProcess::Wait() {
  const int pid = pid_.load();
  if (pid > 0) {
    // Waits without reaping: the program stays a zombie, its pid still its own, until it is
    // reaped below under the lock that signalling takes.
    siginfo_t info{};
    while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }
  std::lock_guard lock(mu_);
  // Looked at again under the lock, because another thread in Wait may have reaped the program
  // meanwhile; status_ then holds its result. The long wait above runs without the lock, or
  // SendKill would block until the program ended by itself.
  if (pid_.load() > 0) {
    int status = 0;
    while (::waitpid(pid_.load(), &status, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
  }
  return status_;
}

void ChildProcess::signal(int sig) {
  std::lock_guard lock(mu_);
  const int pid = pid_.load();
  // The check matters beyond a reaped program: kill with -1 signals every process this one may
  // signal, and pid_ is -1 before a start and after reaping.
  if (pid > 0) ::kill(group_ ? -pid : pid, sig);
}

int ChildProcess::Stop() {
  signal(SIGTERM);
  return Wait();
}

void ChildProcess::Interrupt() { signal(SIGINT); }

void ChildProcess::SendKill() { signal(SIGKILL); }

void ChildProcess::Kill() {
  // Once the program is reaped this sends nothing and Wait returns at once, so the destructor can
  // call it after a Stop or an earlier Kill.
  signal(SIGKILL);
  Wait();
}

}  // namespace zx
