#include "common/ahead_work.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace zx {
namespace {

// How long the owner waits for a helper that has an index in hand.
constexpr auto kPatience = std::chrono::microseconds(20);

// A spinning thread's pause, which leaves the core to its sibling.
inline void Relax() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

// The helpers, started on the first work and kept for the life of the process (never destroyed:
// they may still wait on it while the process exits).
class AheadWork::Pool {
 public:
  static Pool& Get() {
    static Pool* pool = new Pool(Helpers());
    return *pool;
  }

  void post(std::shared_ptr<AheadWork> work) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(work));
    queued_.store(queue_.size(), std::memory_order_release);
    if (sleeping_ > 0) wake_.notify_all();
  }

 private:
  // How long a helper without work looks for more before it sleeps: longer than the gap between
  // the listings of a walk, short enough to cost nothing once the run ends.
  static constexpr auto kStayAwake = std::chrono::microseconds(500);

  explicit Pool(std::size_t helpers) {
    for (std::size_t h = 0; h < helpers; ++h) {
      try {
        std::thread([this] {
          ::pthread_setname_np(::pthread_self(), "zx-ahead");
          run();
        }).detach();
      } catch (const std::system_error&) {
        break;  // fewer helpers only make the owners do more
      }
    }
  }

  // The oldest work with indexes left, none when there is none; finished work leaves the queue.
  std::shared_ptr<AheadWork> front() {
    std::lock_guard lock(mu_);
    while (!queue_.empty()) {
      const auto& w = queue_.front();
      if (!w->stopped_.load(std::memory_order_relaxed) && w->fromEnd_.load(std::memory_order_relaxed) < w->count_) {
        return w;
      }
      queue_.pop_front();
    }
    queued_.store(0, std::memory_order_release);
    return nullptr;
  }

  void run() {
    for (;;) {
      if (auto work = front()) {
        while (work->helpOnce()) {
        }
        continue;
      }
      const auto until = std::chrono::steady_clock::now() + kStayAwake;
      while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
        Relax();
      }
      std::unique_lock lock(mu_);
      ++sleeping_;
      wake_.wait(lock, [&] { return !queue_.empty(); });
      --sleeping_;
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<AheadWork>> queue_;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), read without the lock while awake
  std::size_t sleeping_ = 0;
};

std::size_t AheadWork::Helpers() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 8);
}

AheadWork::AheadWork(std::size_t count, std::function<void(std::size_t)> job, Meet meet)
    : count_(count), job_(std::move(job)), meet_(meet), state_(std::make_unique<std::atomic<int>[]>(count)) {}

AheadWork::~AheadWork() = default;

std::shared_ptr<AheadWork> AheadWork::Start(std::size_t count, std::function<void(std::size_t)> job, Meet meet) {
  std::shared_ptr<AheadWork> work(new AheadWork(count, std::move(job), meet));
  if (count > 0) Pool::Get().post(work);
  return work;
}

// Helpers take the indexes from the last one down while the owner goes up from the first, so
// that they meet once, and all a helper does is ready by the time the owner comes to it.
bool AheadWork::helpOnce() {
  if (stopped_.load(std::memory_order_relaxed)) return false;
  const std::size_t back = fromEnd_.fetch_add(1, std::memory_order_relaxed);
  if (back >= count_) return false;
  const std::size_t i = count_ - 1 - back;
  int expected = kFree;
  // The owner has come to it: everything below is the owner's as well.
  if (!state_[i].compare_exchange_strong(expected, kTaken, std::memory_order_acquire)) {
    fromEnd_.store(count_, std::memory_order_relaxed);
    return false;
  }
  job_(i);
  state_[i].store(kDone, std::memory_order_release);
  state_[i].notify_one();
  return true;
}

bool AheadWork::Await(std::size_t i) {
  int expected = kFree;
  if (state_[i].compare_exchange_strong(expected, kTaken, std::memory_order_acquire)) {
    job_(i);
    state_[i].store(kDone, std::memory_order_relaxed);
    return true;
  }
  // A helper runs it, mostly about to end; one that a busy machine has set aside could hold the
  // owner for a time slice, so after about one index's work the owner does it itself, or sleeps
  // until the helper ends it.
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (state_[i].load(std::memory_order_acquire) != kDone) {
    if (std::chrono::steady_clock::now() <= until) {
      Relax();
    } else if (meet_ == Meet::kBriefly) {
      return false;
    } else {
      state_[i].wait(kTaken, std::memory_order_acquire);
    }
  }
  return true;
}

void AheadWork::Stop() { stopped_.store(true, std::memory_order_relaxed); }

void AheadWork::StopAndWait() {
  Stop();
  // An index still free is closed to the helpers that passed the stop already; one a helper
  // holds is waited for (the owner holds none while it is here).
  for (std::size_t i = 0; i < count_; ++i) {
    int expected = kFree;
    if (state_[i].compare_exchange_strong(expected, kDone, std::memory_order_acquire)) continue;
    while (expected == kTaken) {
      state_[i].wait(kTaken, std::memory_order_acquire);
      expected = state_[i].load(std::memory_order_acquire);
    }
  }
}

}  // namespace zx
