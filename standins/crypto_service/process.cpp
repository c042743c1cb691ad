#include "standins/crypto_service/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace zx::cryptoservice {

namespace {
constexpr std::string_view kListening = "listening on ";
}

Result<std::unique_ptr<ServiceProcess>> ServiceProcess::Start(const std::string& binary, const std::string& worldPath,
                                                              const std::vector<std::string>& extraArgs,
                                                              std::chrono::milliseconds timeout) {
  std::vector<std::string> args = {binary, "serve", "--world", worldPath, "--port", "0"};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  std::unique_ptr<ServiceProcess> p(new ServiceProcess());
  int rc = ::posix_spawn(&p->pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  p->out_ = pipefd[0];
  if (rc != 0) {
    p->pid_ = -1;
    return fail("start " + binary + ": " + std::strerror(rc));
  }

  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = seen.find('\n'); nl != std::string::npos) {
      std::string line = seen.substr(0, nl);
      auto at = line.find(kListening);
      if (at == std::string::npos) return fail(binary + ": unexpected first line: " + line);
      p->baseURL_ = line.substr(at + kListening.size());
      p->port_ = static_cast<std::uint16_t>(std::stoi(p->baseURL_.substr(p->baseURL_.rfind(':') + 1)));
      return p;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(binary + ": did not report its address in time");
    pollfd fd{p->out_, POLLIN, 0};
    int n = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char buf[256];
    auto got = ::read(p->out_, buf, sizeof buf);
    if (got <= 0) return fail(binary + ": ended before it reported its address");
    seen.append(buf, static_cast<std::size_t>(got));
  }
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) Kill();
  if (out_ >= 0) ::close(out_);
}

int ServiceProcess::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ServiceProcess::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  return wait();
}

void ServiceProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait();
}

}  // namespace zx::cryptoservice
