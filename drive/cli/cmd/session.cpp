#include "drive/cli/cmd/session.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "drive/cli/cmd/flags.hpp"
#include "drive/filesync_daemon/logging/hook.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/random.hpp"

namespace zx::cmd {
namespace {

constexpr std::uint64_t kCommandLogMaxSize = 100ull * 1024 * 1024;
constexpr int kCommandLogBackups = 5;
constexpr std::chrono::hours kCommandLogMaxAge{7 * 24};

// The write end that the signal handler reports to; the handler may do nothing but write.
int signalPipeWrite = -1;

void onSessionSignal(int sig) {
  const auto saved = errno;
  const char byte = static_cast<char>(sig);
  // A full pipe means a signal is already waiting to be handled: this one is dropped.
  [[maybe_unused]] auto n = ::write(signalPipeWrite, &byte, 1);
  errno = saved;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return fmt::format("signal {}", sig);
  }
}

// The task that takes the first signal and cancels the session; the handler stays installed so
// that later signals are swallowed rather than ending the process mid-teardown.
void watchSignals(CancelFunc cancel, std::string userID, std::string id) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    logging::UserField(userID).Fatal(fmt::format("unable to watch signals: {}", std::strerror(errno)));
  }
  // The reading task blocks; only the handler's side must never wait.
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) & ~O_NONBLOCK);
  signalPipeWrite = fds[1];
  struct sigaction action {};
  action.sa_handler = onSessionSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  std::thread([readEnd = fds[0], cancel = std::move(cancel), userID = std::move(userID), id = std::move(id)] {
    char byte = 0;
    ssize_t n = 0;
    do {
      n = ::read(readEnd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return;
    const auto line = fmt::format("receiving {} signal, cancelling the session id={}", signalName(byte), id);
    std::cout << line << std::endl;
    logging::UserField(userID).Info(line);
    cancel();
  }).detach();
}

}  // namespace

std::string commandLogFileName(const std::string& mode, const std::string& operation,
                               std::chrono::system_clock::time_point day) {
  const std::time_t t = std::chrono::system_clock::to_time_t(day);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
  return fmt::format("zxdrivecli_{}_{}_{}.json", mode, operation, date);
}

void initLog(const std::string& mode, const std::string& logDir, const std::string& operation, bool verbose,
             bool toStdout) {
  auto& logger = logging::StandardLogger();
  if (mode == "dev" || verbose) logger.SetLevel(logging::Level::Debug);
  logging::RotationOptions rotation;
  rotation.maxSize = kCommandLogMaxSize;
  rotation.maxBackups = kCommandLogBackups;
  rotation.maxAge = kCommandLogMaxAge;
  rotation.compress = true;
  // Named once, at the start: a session that runs past midnight keeps its start day's file.
  auto file = logging::NewLogFile(logDir, commandLogFileName(mode, operation, std::chrono::system_clock::now()),
                                  rotation);
  if (!toStdout) {
    logger.SetOutput(file, true);
    return;
  }
  auto both = std::make_shared<spdlog::sinks::dist_sink_mt>();
  both->add_sink(file);
  both->add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  logger.SetOutput(both, true);
}

void printStartLines(const std::string& mode, const std::string& logDir) {
  std::cout << "mode: " << mode << "\n" << "logDir: " << logDir << std::endl;
}

commandSession startSession(const Flags& flags, const std::string& operation, const std::string& userID,
                            bool verbose) {
  initLog(flags.mode, flags.logDir, operation, verbose, flags.toStdout);
  commandSession session{with_cancel(Context()), ""};
  // Drawn before the signal task starts, which names it in its line.
  session.id = util::RandString(5, userID);
  watchSignals(session.cancelCtx.cancel, userID, session.id);
  return session;
}

}  // namespace zx::cmd
