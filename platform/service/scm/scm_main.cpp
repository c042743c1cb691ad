// scm: the service-control manager's driver for operators and tests.
//
//   scm start --name N --status F -- <exe> <args>   start a service process and wait for RUNNING
//   scm stop --status F                             send the stop control and wait for the exit
//   scm interrogate --status F                      send the interrogate control
//   scm query --status F                            print the last reported status
//   scm exec --system -- <command> <args>           run a command under the service's account
//
// A started service keeps its process id in F.pid and its output in F.out and F.err, as a
// service has no console; a supervisor waits for it and writes its exit status to F.exit.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/service/service.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kDeadline = 30s;

struct Arguments {
  std::string command;
  std::string name;
  std::string status;
  bool system = false;
  std::vector<std::string> program;
};

int usage() {
  std::cerr << "usage: scm start --name N --status F -- <exe> <args> | stop --status F | interrogate --status F |"
               " query --status F | exec --system -- <command> <args>\n";
  return 2;
}

std::optional<Arguments> parse(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Arguments a;
  a.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      a.program.assign(argv + i + 1, argv + argc);
      break;
    }
    if (arg == "--system") {
      a.system = true;
    } else if ((arg == "--name" || arg == "--status") && i + 1 < argc) {
      (arg == "--name" ? a.name : a.status) = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  return a;
}

std::string read_file(const stdfs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string last_status(const std::string& status) {
  std::string text = read_file(status), line;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  auto cut = text.rfind('\n');
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

std::optional<int> exit_status(const std::string& status) {
  std::string text = read_file(status + ".exit");
  if (text.empty() || text.back() != '\n') return std::nullopt;
  return std::stoi(text);
}

template <class F>
bool wait_for(F&& done) {
  auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

[[noreturn]] void exec(const std::vector<std::string>& program) {
  std::vector<char*> argv;
  for (const auto& a : program) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  std::cerr << "scm: cannot run " << program[0] << '\n';
  _exit(127);
}

void redirect(int fd, const std::string& path, int flags) {
  int opened = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (opened < 0) return;
  ::dup2(opened, fd);
  ::close(opened);
}

// The supervisor outlives this call: it waits for the service and records how it ended.
int start(const Arguments& a) {
  if (a.name.empty() || a.status.empty() || a.program.empty()) return usage();
  std::ofstream(a.status, std::ios::trunc).flush();
  std::error_code ec;
  stdfs::remove(a.status + ".exit", ec);
  stdfs::remove(a.status + ".pid", ec);

  pid_t supervisor = fork();
  if (supervisor < 0) return 1;
  if (supervisor == 0) {
    setsid();
    // Nothing of the caller's terminal or pipes is kept, so that a caller reading them to
    // their end is not held by the service.
    redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
    redirect(STDOUT_FILENO, a.status + ".out", O_WRONLY | O_CREAT | O_TRUNC);
    redirect(STDERR_FILENO, a.status + ".err", O_WRONLY | O_CREAT | O_TRUNC);
    pid_t service = fork();
    if (service == 0) {
      setenv(zx::platform::service::kServiceNameVariable, a.name.c_str(), 1);
      setenv(zx::platform::service::kStatusFileVariable, a.status.c_str(), 1);
      setenv("ZX_SERVICE_ACCOUNT", "LocalSystem", 1);
      exec(a.program);
    }
    std::ofstream(a.status + ".pid") << service << '\n';
    int wstatus = 0;
    waitpid(service, &wstatus, 0);
    int code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    std::ofstream(a.status + ".exit.tmp") << code << '\n';
    stdfs::rename(a.status + ".exit.tmp", a.status + ".exit", ec);
    _exit(0);
  }
  waitpid(supervisor, nullptr, WNOHANG);
  bool settled = wait_for([&] {
    return last_status(a.status).starts_with("RUNNING") || exit_status(a.status).has_value();
  });
  std::string state = last_status(a.status);
  std::cout << (state.empty() ? "no status" : state) << '\n';
  if (auto code = exit_status(a.status)) std::cout << "exited " << *code << '\n';
  return settled && state.starts_with("RUNNING") ? 0 : 1;
}

std::optional<pid_t> service_pid(const std::string& status) {
  std::string text = read_file(status + ".pid");
  if (text.empty()) return std::nullopt;
  return static_cast<pid_t>(std::stol(text));
}

int control(const Arguments& a, int signal) {
  if (a.status.empty()) return usage();
  auto pid = service_pid(a.status);
  if (!pid || exit_status(a.status)) {
    std::cerr << "scm: the service is not running\n";
    return 1;
  }
  kill(*pid, signal);
  if (signal == SIGTERM) {
    bool ended = wait_for([&] { return exit_status(a.status).has_value(); });
    std::cout << last_status(a.status) << '\n';
    if (!ended) {
      std::cout << "still running\n";
      return 1;
    }
    std::cout << "exited " << *exit_status(a.status) << '\n';
    return 0;
  }
  std::cout << last_status(a.status) << '\n';
  return 0;
}

int query(const Arguments& a) {
  if (a.status.empty()) return usage();
  std::cout << last_status(a.status) << '\n';
  if (auto code = exit_status(a.status)) std::cout << "exited " << *code << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto a = parse(argc, argv);
  if (!a) return usage();
  if (a->command == "start") return start(*a);
  if (a->command == "stop") return control(*a, SIGTERM);
  if (a->command == "interrogate") return control(*a, SIGUSR1);
  if (a->command == "query") return query(*a);
  if (a->command == "exec" && a->system && !a->program.empty()) {
    setenv("ZX_SERVICE_ACCOUNT", "LocalSystem", 1);
    exec(a->program);
  }
  return usage();
}
