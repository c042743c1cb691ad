#pragma once

// Work over the indexes of a sequence that one thread, its owner, takes in order, with a few
// process-wide helper threads doing indexes ahead of it. The owner never waits for a helper that
// has not begun: an index no helper has taken yet, the owner does itself, so on a machine that
// lends no helper the owner only pays the bookkeeping. For a helper that has begun, the owner
// either waits a short while and then repeats the work itself (the job must be a read it can
// repeat), or waits for it to end, so that every index runs once. Helpers stay awake for a
// moment after their last index, so that the next sequence of a run of short ones finds them
// ready. A job may start sequences of its own, as their owner.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace zx {

class AheadWork {
 public:
  // How the owner meets an index that a helper has begun.
  enum class Meet {
    kBriefly,    // waits about one index's work, then does it itself
    kUntilDone,  // waits for the helper: each index runs once, whatever a busy machine does
  };

  // job(i) for every index below count, each once, on any thread; the job must stay valid for
  // as long as the helpers hold the work (it captures what it needs by shared ownership).
  static std::shared_ptr<AheadWork> Start(std::size_t count, std::function<void(std::size_t)> job,
                                          Meet meet = Meet::kBriefly);
  ~AheadWork();
  AheadWork(const AheadWork&) = delete;
  AheadWork& operator=(const AheadWork&) = delete;

  // True once index i is done (what its job wrote is then visible), doing it here when no
  // helper has taken it; false (kBriefly only) when the helper that took it has not ended it in
  // a short while: the owner then does the index's work itself, and must not read what the job
  // writes. The owner's thread only.
  bool Await(std::size_t i);
  // Helpers take no further index; one running on a helper still ends there.
  void Stop();
  // The same, and returns once no helper runs an index any longer: nothing of the work goes on
  // after it. The owner's thread only.
  void StopAndWait();

  // The helper threads of the process: half its processors, at least one, at most eight.
  static std::size_t Helpers();

 private:
  class Pool;
  AheadWork(std::size_t count, std::function<void(std::size_t)> job, Meet meet);
  // Runs one index no one has taken; false once none is left.
  bool helpOnce();

  enum : int { kFree = 0, kTaken = 1, kDone = 2 };
  const std::size_t count_;
  const std::function<void(std::size_t)> job_;
  const Meet meet_;
  std::unique_ptr<std::atomic<int>[]> state_;
  std::atomic<std::size_t> fromEnd_{0};  // how many indexes, from the last down, helpers have looked at
  std::atomic<bool> stopped_{false};
};

}  // namespace zx
