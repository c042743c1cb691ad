#include "updater/src/context/script_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

extern char** environ;

namespace zx::updater::context {
namespace {

class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return read_ >= 0; }
  int read_end() const { return read_; }
  int write_end() const { return write_; }
  void close_read() {
    if (read_ >= 0) ::close(read_);
    read_ = -1;
  }
  void close_write() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }

 private:
  int read_ = -1;
  int write_ = -1;
};

void KeepTail(std::string& text, const char* data, std::size_t n, std::size_t limit) {
  text.append(data, n);
  // Trimmed in halves of the limit so that a chatty script costs no copy per read.
  if (text.size() > 2 * limit) text.erase(0, text.size() - limit);
}

Error SystemError(std::string_view what, int code) { return Error(fmt::format("{}: {}", what, std::strerror(code))); }

}  // namespace

Result<ScriptOutcome> run_script(const std::vector<std::string>& argv, ScriptLimits limits) {
  Pipe out, err;
  if (!out.ok() || !err.ok()) return fail(SystemError("failed to create pipes", errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write_end(), STDERR_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, argv.at(0).c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return fail(SystemError(fmt::format("failed to start {}", argv[0]), spawned));
  out.close_write();
  err.close_write();

  ScriptOutcome outcome;
  std::optional<std::chrono::steady_clock::time_point> drain_deadline;
  bool exited = false;
  char buffer[64 * 1024];
  while (out.read_end() >= 0 || err.read_end() >= 0) {
    if (!exited) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        exited = true;
        outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        drain_deadline = std::chrono::steady_clock::now() + limits.drain_after_exit;
      } else if (r < 0 && errno != EINTR) {
        return fail(SystemError("failed to wait for the script", errno));
      }
    }
    if (drain_deadline && std::chrono::steady_clock::now() >= *drain_deadline) break;
    pollfd fds[2] = {{out.read_end(), POLLIN, 0}, {err.read_end(), POLLIN, 0}};
    int ready = ::poll(fds, 2, 100);
    if (ready < 0 && errno != EINTR) return fail(SystemError("failed to read the script's output", errno));
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      Pipe& pipe = i == 0 ? out : err;
      ssize_t n = ::read(pipe.read_end(), buffer, sizeof buffer);
      if (n > 0) KeepTail(i == 0 ? outcome.out : outcome.err, buffer, static_cast<std::size_t>(n), limits.output_limit);
      else if (n == 0 || errno != EINTR) pipe.close_read();
    }
  }
  if (!exited) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return fail(SystemError("failed to wait for the script", errno));
    }
    outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  for (std::string* text : {&outcome.out, &outcome.err}) {
    if (text->size() > limits.output_limit) text->erase(0, text->size() - limits.output_limit);
  }
  return outcome;
}

}  // namespace zx::updater::context
