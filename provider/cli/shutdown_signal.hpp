#pragma once

// The interrupt, termination and hang-up signals (the console closing), taken from the moment this is made, so that a signal
// that arrives while the provider is still starting is not lost.

namespace zx::skyfold::cli {

class ShutdownSignal {
 public:
  ShutdownSignal();
  ~ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // False when the signals could not be taken (no pipe could be made): Wait() would not wait.
  bool Watching() const;
  // Blocks until SIGINT, SIGTERM or SIGHUP has arrived (at once when one already has).
  void Wait();
};

}  // namespace zx::skyfold::cli
