// The daemon command: settles the mode, checks the folders and the pool size, starts profiling
// when asked, builds the configuration, logging and crash reporting, starts the diagnostics agent
// of development builds, and hands over to the daemon.

#include <fcntl.h>
#include <gperftools/profiler.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/net/diagnostics_agent.hpp"
#include "common/utf8.hpp"
#include "drive/cli/cmd/commands.hpp"
#include "drive/cli/daemon/run.hpp"
#include "drive/filesync_daemon/logging/hook.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/sentryagent/sentryagent.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/config.hpp"

namespace zx::cmd {
namespace {

daemon::ShouldLoadUserFunc userFilter(std::vector<std::string> onlyUserIDs) {
  for (auto& id : onlyUserIDs) id = utf8::ToLower(id);
  return [ids = std::move(onlyUserIDs)](std::string_view userID) {
    if (ids.empty()) return true;
    return std::find(ids.begin(), ids.end(), utf8::ToLower(userID)) != ids.end();
  };
}

// Crash reports are sent only for machines where one of the users belongs to a reporting domain;
// the users are listed this once.
bool crashReportingWanted(const util::Config& c) {
  std::vector<std::string> emails;
  for (const auto& u : userkeys::CryptoKeySource(c.CryptoAddress()).GetAvailableUsers()) emails.push_back(u.UserID);
  return sentryagent::ReportingEnabled(emails, sentryagent::Settings::FromEnvironment());
}

std::string errnoText() { return std::strerror(errno); }

void createProfileFile(const std::string& path, std::string_view failure) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) logging::Entry().Fatal(fmt::format("{}{}", failure, errnoText()));
  ::close(fd);
}

// The daemon command's one watcher of the interrupt: the profiler and the diagnostics agent each
// leave what must be done before the process ends, run in the order left. The signal is blocked
// on the main thread before any other thread starts, so that every thread inherits the mask and
// only the watcher takes it.
class interruptWatcher {
 public:
  void Block() {
    sigemptyset(&interrupt_);
    sigaddset(&interrupt_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt_, nullptr);
  }
  void Add(std::function<void()> action) {
    std::lock_guard lock(mu_);
    actions_.push_back(std::move(action));
    if (started_) return;
    started_ = true;
    std::thread([this] {
      int sig = 0;
      while (sigwait(&interrupt_, &sig) != 0 || sig != SIGINT) {
      }
      std::vector<std::function<void()>> actions;
      {
        std::lock_guard lock(mu_);
        actions = actions_;
      }
      for (const auto& a : actions) a();
      // Nothing ended the process: it ends as an interrupt ends it.
      ::signal(SIGINT, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &interrupt_, nullptr);
      ::raise(SIGINT);
    }).detach();
  }

 private:
  sigset_t interrupt_{};
  std::mutex mu_;
  std::vector<std::function<void()>> actions_;
  bool started_ = false;
};

interruptWatcher& onInterrupt() {
  static interruptWatcher* watcher = new interruptWatcher();  // lives until the process ends
  return *watcher;
}

// The interrupt ends a profiled daemon: the profiles are written and the process ends cleanly.
void initProfiler(const std::string& cpuProfilepath, const std::string& memProfilepath) {
  if (!cpuProfilepath.empty()) {
    createProfileFile(cpuProfilepath, "could not create CPU profile file: ");
    if (ProfilerStart(cpuProfilepath.c_str()) == 0) {
      logging::Entry().Fatal(fmt::format("could not start CPU profile: {}", errnoText()));
    }
    std::cout << "cpu profile:  " << cpuProfilepath << std::endl;
  }
  if (!memProfilepath.empty()) {
    createProfileFile(memProfilepath, "could not create memory profile: ");
    std::cout << "memory profile:  " << memProfilepath << std::endl;
  }
  onInterrupt().Add([cpuProfilepath, memProfilepath] {
    if (!memProfilepath.empty()) {
      FILE* out = std::fopen(memProfilepath.c_str(), "w");
      if (out == nullptr || malloc_info(0, out) != 0) {
        logging::Entry().Fatal(fmt::format("could not write memory profile: {}", errnoText()));
      }
      std::fclose(out);
    }
    if (!cpuProfilepath.empty()) ProfilerStop();
    std::cout << "\nExit profiling routine" << std::endl;
    // The daemon's threads are still running: no destructors of statics under their feet.
    std::_Exit(0);
  });
}

// The process-diagnostics agent of development builds, on a free loopback port; the interrupt
// closes it before the process ends.
void startDiagnosticsAgent() {
  auto agent = net::DiagnosticsAgent::Start();
  if (!agent) logging::Entry().Fatal(fmt::format("diagnostics agent shutdown failed: {}", agent.error().message()));
  std::shared_ptr<net::DiagnosticsAgent> running = std::move(*agent);
  std::cout << "diagnostics agent attached: thread stacks at http://" << running->Address() << "/stacks" << std::endl;
  logging::Entry().WithField("address", running->Address()).Info("diagnostics agent is active");
  onInterrupt().Add([running] {
    running->Stop();
    std::cout << "diagnostics agent stopped" << std::endl;
  });
}

}  // namespace

std::string resolveMode(const std::string& modeFlag) {
  if (!modeFlag.empty()) return modeFlag;
  if (const char* env = std::getenv("ZEMBRIX_MODE"); env != nullptr && *env != '\0') return env;
  std::ifstream file("conf/default-mode", std::ios::binary);
  if (!file) {
    logging::Entry()
        .WithError(Error(fmt::format("open conf/default-mode: {}", errnoText())))
        .Error("unable to read the default mode file");
    return "dev";
  }
  std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // An editor's final line end is no part of the mode's name.
  const auto* blanks = " \t\r\n\v\f";
  auto begin = contents.find_first_not_of(blanks);
  if (begin == std::string::npos) return "dev";
  return contents.substr(begin, contents.find_last_not_of(blanks) - begin + 1);
}

void runDaemon(const Invocation& inv) {
  const Flags& f = inv.flags;
  const std::string mode = resolveMode(f.mode);
  if (f.daemonDir.empty() || f.logDir.empty() || f.dataDir.empty()) {
    logging::Entry().Fatal(fmt::format(
        "daemonDir is {}, logDir is {}, metadaDataDir is {}, none are allowed to be \"\".", f.daemonDir, f.logDir,
        f.dataDir));
  }
  if (f.wsPoolSize < 1 || f.wsPoolSize > 10) {
    logging::Entry().Fatal(fmt::format("ws-pool-size must be between 1 and 10, got {}", f.wsPoolSize));
  }
  const bool agentWanted = !inv.build.agentSwitch.empty();
  const bool profiling = !f.cpuprofile.empty() || !f.memprofile.empty();
  if (agentWanted || profiling) onInterrupt().Block();
  if (profiling) initProfiler(f.cpuprofile, f.memprofile);
  auto config = commandConfig(f, mode);
  logging::InitDaemonLog(config->Mode().ZembrixMode(), f.logDir, f.toStdout, f.trace);
  sentryagent::Init(inv.build.commit, mode, crashReportingWanted(*config));
  // Development builds only: release builds leave the switch empty.
  if (agentWanted) startDiagnosticsAgent();
  daemon::Run(*config, inv.build.commit, userFilter(f.onlyUserIDs), f.wsPoolSize);
}

}  // namespace zx::cmd
