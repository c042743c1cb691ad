// The await pattern: a one-shot signal raised by the completion delegate on Windows' thread,
// which writes the result and error slots before it raises it; the waiter reads them after.

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "provider/winrt/windows/foundation/async.hpp"

namespace zx::skyfold::winrt::foundation {
namespace {

// Shared by the waiter and the delegate's callback. The failure and result slots are written
// without the lock, so they may be read only after Wait has returned: the mutex in Raise and Wait
// orders the two threads.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;
  std::optional<AwaitFailure> failure;
  void* result = nullptr;

  void Raise() {
    std::lock_guard lock(mu);
    raised = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    // The flag stays true once set, so a signal raised before the wait begins is not lost, and a
    // spurious wake-up goes back to waiting.
    cv.wait(lock, [this] { return raised; });
  }
};

// Called by the delegate: completed results are fetched through GetResults, any other status
// is the error; the signal is raised last.
void Finish(Completion& done, void* async, std::int32_t status, bool operation) {
  if (status == AsyncStatusCompleted) {
    if (operation) {
      auto result = IAsyncOperation(async).GetResults();
      if (result) {
        done.result = *result;
      } else {
        done.failure = AwaitFailure{AwaitStep::kResults, result.error(), status};
      }
    } else if (auto s = IAsyncAction(async).GetResults(); !s) {
      // An action has no result object, but its GetResults can still return an error, which counts
      // as a failed await even though the status was 1.
      done.failure = AwaitFailure{AwaitStep::kResults, s.error(), status};
    }
  } else {
    done.failure = AwaitFailure{
        AwaitStep::kStatus, zx::Error(fmt::format("async operation did not complete successfully: status {}", status)),
        status};
  }
  done.Raise();
}

std::expected<void*, AwaitFailure> Await(bool operation, const GUID& handlerIID,
                                         const std::function<zx::Result<void*>()>& start) {
  // Held through a shared pointer that the callback copies, because the delegate may outlive this
  // call if Windows still has a reference to it.
  auto done = std::make_shared<Completion>();
  CompletedCallback callback = [done, operation](void*, void* async, std::int32_t status) {
    Finish(*done, async, status, operation);
  };
  CompletedHandler handler = operation ? NewAsyncOperationCompletedHandler(handlerIID, std::move(callback))
                                       : NewAsyncActionCompletedHandler(handlerIID, std::move(callback));
  auto async = start();
  if (!async) {
    // The delegate was made before the start, so it must be released here too; nothing else has
    // received it yet.
    handler.Release();
    return std::unexpected(AwaitFailure{AwaitStep::kStart, async.error()});
  }
  auto set = operation ? IAsyncOperation(*async).SetCompleted(handler) : IAsyncAction(*async).SetCompleted(handler);
  // If the delegate was refused, nobody would raise the signal and this wait would not end.
  if (set) done->Wait();
  handler.Release();
  ReleaseIf(*async);
  // Checked before the slots, which are only settled once a wait has taken place.
  if (!set) return std::unexpected(AwaitFailure{AwaitStep::kSetCompleted, set.error()});
  if (done->failure) return std::unexpected(*done->failure);
  // Stays null for an action, since only operations store a result.
  return done->result;
}

}  // namespace

// An action's delegate has one fixed id, whereas an operation's depends on its result type and so
// comes from the caller.
std::expected<void, AwaitFailure> AwaitAction(const std::function<zx::Result<void*>()>& start) {
  auto done = Await(false, IID_AsyncActionCompletedHandler, start);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void*, AwaitFailure> AwaitOperation(const GUID& handlerIID,
                                                  const std::function<zx::Result<void*>()>& start) {
  return Await(true, handlerIID, start);
}

}  // namespace zx::skyfold::winrt::foundation
