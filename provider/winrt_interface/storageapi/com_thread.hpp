#pragma once

// The COM thread: one operating-system thread that initialises the Windows Runtime for the
// multithreaded apartment and runs the registration work that other tasks hand it, one item at
// a time, until its context ends. Other Windows Runtime calls run on their callers' threads in
// the apartment it keeps.
//
// Calling order: MainCOM, wait for the ready signal, any number of DoCOMWork from any thread,
// cancel the context, then Cleanup.

#include <chrono>
#include <functional>
#include <memory>
#include <variant>

#include "common/channel.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"

namespace zx::skyfold::storageapi {

inline constexpr ErrorKind kErrCOMThreadNotRunning{"COM thread is not running"};

// Closed once the Windows Runtime is initialised on the COM thread.
class ReadySignal {
 public:
  ReadySignal() : channel_(std::make_shared<zx::Channel<std::monostate>>(0)) {}
  void Close() const { channel_->close(); }
  void Wait() const { (void)channel_->receive(); }
  // True once closed; false when the time runs out first.
  bool WaitFor(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<zx::Channel<std::monostate>> channel_;
};

// Starts the COM thread and returns at once. RoInitialize answering anything but S_OK (S_FALSE
// included) ends the process with "[COM] Failed to initialize COM library".
ReadySignal MainCOM(zx::Context ctx, zx::log::Entry logEntry);

// Runs `f` on the COM thread and returns its error unchanged, blocking until it has run. Fails at
// once with kErrCOMThreadNotRunning when no COM thread is serving. `f` must not itself call
// DoCOMWork.
zx::Status DoCOMWork(const std::function<zx::Status()>& f, zx::log::Entry logEntry);

// When a COM thread of this process initialised the Windows Runtime: waits until that thread has
// ended (it uninitialises before it ends) and logs "[COM] COM library cleaned up"; otherwise
// does nothing.
void Cleanup();

}  // namespace zx::skyfold::storageapi
