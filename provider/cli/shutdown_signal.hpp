#pragma once

// The interrupt and termination signals, taken from the moment this is made, so that a signal
// that arrives while the provider is still starting is not lost.

namespace zx::skyfold::cli {

class ShutdownSignal {
 public:
  ShutdownSignal();
  ~ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // Blocks until SIGINT or SIGTERM has arrived (at once when one already has).
  void Wait();
};

}  // namespace zx::skyfold::cli
