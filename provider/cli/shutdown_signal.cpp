#include "provider/cli/shutdown_signal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace zx::skyfold::cli {

namespace {

// Written by the handler, read by Wait(): a pipe is what a handler may safely touch.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

void install(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
}

}  // namespace

ShutdownSignal::ShutdownSignal() {
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) {
    signalPipe[0] = signalPipe[1] = -1;
    return;
  }
  install(onSignal);
}

bool ShutdownSignal::Watching() const { return signalPipe[0] >= 0; }

ShutdownSignal::~ShutdownSignal() {
  install(SIG_DFL);
  for (int& fd : signalPipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void ShutdownSignal::Wait() {
  char byte = 0;
  while (::read(signalPipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace zx::skyfold::cli
