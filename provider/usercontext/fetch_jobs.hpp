#pragma once

// Background population jobs of one user's folders, and the foreground populations they must
// not overlap: the queue of jobs claimed one by one by the background handler, the registry of
// foreground populations in progress and the counter that background jobs wait on.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/cldapi/entry_info.hpp"
#include "provider/cldapi/requests.hpp"

namespace zx::skyfold::usercontext {

// Ends a context with a cause; the first call wins.
using CancelCauseFn = std::function<void(zx::Error)>;

struct FetchOutOfBandJob {
  zx::Context Ctx;
  CancelCauseFn CancelFunc;
  std::string FullPath;
  cldapi::EntryInfoRequest EntryInfo;
  std::string RequestID;
  std::string Trace;
  zx::log::Entry LogEntry;
  std::atomic<bool> Started{false};

  // Ends once the job has completed; any number of tasks may wait on it.
  const zx::Context& Done() const { return done_.ctx; }
  // The first call records the outcome and ends `Done`; later calls do nothing.
  void Complete(std::optional<zx::Error> err);
  // None until completed.
  std::optional<zx::Error> Result() const;
  // {"FullPath","RequestID","Trace","Started"}.
  zx::Result<std::string> MarshalJSON() const;

 private:
  zx::Cancellable done_ = zx::with_cancel(zx::Context());
  std::once_flag completeOnce_;
  mutable std::shared_mutex resultMu_;
  std::optional<zx::Error> resultErr_;
};

// One foreground population in progress. Copies share the three flags.
struct OnGoingForegroundFetch {
  zx::Context Ctx;
  CancelCauseFn CancelCauseFunc;
  std::string RequestID;
  cldapi::CbKeys CbKeys;
  std::shared_ptr<std::atomic<bool>> ForegroundAckClaimed;
  std::shared_ptr<std::atomic<bool>> HasHandedOffToBackground;
  std::shared_ptr<std::atomic<bool>> HasCreatedOutOfBand;
  std::string ImagePath;
};

// The number of foreground populations in progress; background jobs start only at zero.
class FetchPlaceholderCond {
 public:
  void Add();
  void Pop();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  long counter_ = 0;
};

}  // namespace zx::skyfold::usercontext
