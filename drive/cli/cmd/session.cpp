#include "drive/cli/cmd/session.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <iostream>
#include <thread>
#include <utility>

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

// SIGINT and SIGTERM, which a session takes as a request to cancel.
sigset_t sessionSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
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

// The task that takes the session's signals; set before the handler below is installed.
std::atomic<pthread_t> signalTask;
static_assert(std::atomic<pthread_t>::is_always_lock_free, "read from a signal handler");

// Runs only on a thread that started before the session, and so takes the signals: it passes
// them on to the signal task (pthread_kill may be called from a handler).
void passOnToSignalTask(int sig) { ::pthread_kill(signalTask.load(), sig); }

// The task that takes the session's signals by waiting for them (the session's threads block
// them, see startSession): the first cancels the session, later ones are swallowed rather than
// ending the process mid-teardown.
void watchSignals(CancelFunc cancel, std::string userID, std::string id) {
  std::thread task([cancel = std::move(cancel), userID = std::move(userID), id = std::move(id)] {
    const sigset_t signals = sessionSignals();
    bool cancelled = false;
    while (true) {
      int sig = 0;
      if (::sigwait(&signals, &sig) != 0 || std::exchange(cancelled, true)) continue;
      const auto line = fmt::format("receiving {} signal, cancelling the session id={}", signalName(sig), id);
      std::cout << line << std::endl;
      logging::UserField(userID).Info(line);
      cancel();
    }
  });
  signalTask.store(task.native_handle());
  task.detach();
  struct sigaction action {};
  action.sa_handler = passOnToSignalTask;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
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
  // Blocked before the log's task, the signal task and the session's workers start, so that
  // they inherit the mask and the signal task takes the signals by waiting for them. A handler
  // would run on whichever thread the kernel picks, first the main thread; under the thread
  // sanitizer a thread parked in a bare futex wait (the main thread waiting for the upload's
  // end) held a handled signal back until that wait was over.
  const sigset_t signals = sessionSignals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  initLog(flags.mode, flags.logDir, operation, verbose, flags.toStdout);
  commandSession session{with_cancel(Context()), ""};
  // Drawn before the signal task starts, which names it in its line.
  session.id = util::RandString(5, userID);
  watchSignals(session.cancelCtx.cancel, userID, session.id);
  return session;
}

}  // namespace zx::cmd
