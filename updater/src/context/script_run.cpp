#include "updater/src/context/script_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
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

// Standard input: the write end of a stream socket, so that a program that stops reading
// gives this side EPIPE rather than a SIGPIPE that would end the service.
class Feed {
 public:
  explicit Feed(std::string_view text) : rest_(text) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      child_ = fds[0];
      ours_ = fds[1];
      ::shutdown(child_, SHUT_WR);
      ::shutdown(ours_, SHUT_RD);
      ::fcntl(ours_, F_SETFL, ::fcntl(ours_, F_GETFL) | O_NONBLOCK);
    }
  }
  ~Feed() {
    close_child();
    close_ours();
  }
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;
  bool ok() const { return ours_ >= 0; }
  int child_end() const { return child_; }
  int our_end() const { return ours_; }
  void close_child() {
    if (child_ >= 0) ::close(child_);
    child_ = -1;
  }
  void close_ours() {
    if (ours_ >= 0) ::close(ours_);
    ours_ = -1;
  }
  // Writes what the socket takes now; closes it at the end of the text or once the reader left.
  void write_some() {
    ssize_t n = rest_.empty() ? 0 : ::send(ours_, rest_.data(), rest_.size(), MSG_NOSIGNAL);
    if (n > 0) rest_.remove_prefix(static_cast<std::size_t>(n));
    if (rest_.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) close_ours();
  }

 private:
  std::string_view rest_;
  int child_ = -1;
  int ours_ = -1;
};

Error SystemError(std::string_view what, int code) { return Error(fmt::format("{}: {}", what, std::strerror(code))); }

}  // namespace

Result<ScriptOutcome> run_script(const std::vector<std::string>& argv, ScriptLimits limits, ScriptInput input) {
  Pipe out, err;
  if (!out.ok() || !err.ok()) return fail(SystemError("failed to create pipes", errno));
  std::optional<Feed> feed;
  if (!input.stdin_text.empty()) {
    feed.emplace(input.stdin_text);
    if (!feed->ok()) return fail(SystemError("failed to create pipes", errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (feed) posix_spawn_file_actions_adddup2(&actions, feed->child_end(), STDIN_FILENO);
  else posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write_end(), STDERR_FILENO);
  // The script gets its three streams and nothing of this process besides.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* no_environment[] = {nullptr};
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, argv.at(0).c_str(), &actions, nullptr, args.data(),
                              input.empty_environment ? no_environment : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return fail(SystemError(fmt::format("failed to start {}", argv[0]), spawned));
  out.close_write();
  err.close_write();
  if (feed) feed->close_child();

  ScriptOutcome outcome;
  std::size_t out_bytes = 0;
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> drain_deadline;
  bool exited = false;
  char buffer[64 * 1024];
  while (out.read_end() >= 0 || err.read_end() >= 0) {
    const bool stopped = limits.stopping != nullptr && limits.stopping->done();
    if (!exited && !outcome.killed &&
        (stopped || (limits.run_limit.count() > 0 && std::chrono::steady_clock::now() - started >= limits.run_limit))) {
      ::kill(pid, SIGKILL);
      outcome.killed = true;
    }
    if (feed && feed->our_end() >= 0) feed->write_some();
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
    const bool feeding = feed && feed->our_end() >= 0;
    pollfd fds[3] = {{out.read_end(), POLLIN, 0}, {err.read_end(), POLLIN, 0}, {feeding ? feed->our_end() : -1, POLLOUT, 0}};
    int ready = ::poll(fds, 3, feeding ? 10 : 100);
    if (ready < 0 && errno != EINTR) return fail(SystemError("failed to read the script's output", errno));
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      Pipe& pipe = i == 0 ? out : err;
      ssize_t n = ::read(pipe.read_end(), buffer, sizeof buffer);
      if (n > 0 && i == 0) out_bytes += static_cast<std::size_t>(n);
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
  outcome.out_cut = out_bytes > limits.output_limit;
  for (std::string* text : {&outcome.out, &outcome.err}) {
    if (text->size() > limits.output_limit) text->erase(0, text->size() - limits.output_limit);
  }
  return outcome;
}

}  // namespace zx::updater::context
