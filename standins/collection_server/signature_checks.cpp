#include "standins/collection_server/signature_checks.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace zx::collserver {
namespace {

// How long the asking thread, its own checks done, spins for a helper's before it sleeps: a
// helper that started a little late ends soon after, and waking the asker would cost more.
constexpr auto kPatience = std::chrono::microseconds(15);
// One helper a request: it halves the wait for the checks at the cost of one wake-up, while each
// further helper took a wake-up more for less, which a loaded machine pays in processor time.
constexpr std::size_t kHelpersARequest = 1;

inline void relax() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

struct SignatureCheckers::Batch {
  enum : int { kFree = 0, kTaken = 1, kDone = 2 };

  explicit Batch(std::span<const SignatureCheck> c)
      : checks(c), state(c.size()), verified(std::make_unique<bool[]>(c.size())) {}

  // Runs check i unless another thread has taken it.
  void take(std::size_t i) {
    int expected = kFree;
    if (!state[i].compare_exchange_strong(expected, kTaken, std::memory_order_acquire)) return;
    const auto& c = checks[i];
    verified[i] = Verify(c.key, c.message, c.signature, c.half);
    state[i].store(kDone, std::memory_order_release);
    state[i].notify_one();
  }

  // A helper takes from the last check down while the asking thread goes up from the first, so
  // that they meet once, and what a helper does is the part the asker would come to last.
  void takeFromBack() {
    for (std::size_t i = checks.size(); i-- > 1;) {
      if (state[i].load(std::memory_order_relaxed) != kFree) return;
      take(i);
    }
  }

  void awaitDone(std::size_t i) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (state[i].load(std::memory_order_acquire) != kDone) {
      if (std::chrono::steady_clock::now() < until) relax();
      else state[i].wait(kTaken, std::memory_order_acquire);
    }
  }

  // The asking thread's: the helpers only hold the batch, and read the checks only of a check
  // they took, which the asker waits for.
  std::span<const SignatureCheck> checks;
  std::vector<std::atomic<int>> state;
  std::unique_ptr<bool[]> verified;  // written before its state turns done
};

SignatureCheckers::SignatureCheckers(std::size_t helpers) {
  for (std::size_t i = 0; i < helpers; ++i)
    helpers_.emplace_back([this] {
      ::pthread_setname_np(::pthread_self(), "zx-sigcheck");
      help();
    });
}

SignatureCheckers::~SignatureCheckers() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : helpers_) t.join();
}

void SignatureCheckers::help() {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || !asked_.empty(); });
    --idle_;
    if (stopping_) return;
    auto batch = std::move(asked_.front());
    asked_.pop_front();
    lock.unlock();
    batch->takeFromBack();
    batch.reset();
    lock.lock();
  }
}

const SignatureCheck* SignatureCheckers::FirstFailing(std::span<const SignatureCheck> checks) {
  std::size_t asked = 0;
  std::shared_ptr<Batch> batch;
  if (checks.size() > 1) {
    std::lock_guard lock(mu_);
    // Helpers already asked for by other requests are not free for this one.
    const std::size_t free = idle_ > asked_.size() ? idle_ - asked_.size() : 0;
    asked = std::min({free, checks.size() - 1, kHelpersARequest});
    if (asked > 0) {
      batch = std::make_shared<Batch>(checks);
      for (std::size_t i = 0; i < asked; ++i) asked_.push_back(batch);
    }
  }
  if (!batch) {
    for (const auto& c : checks)
      if (!Verify(c.key, c.message, c.signature, c.half)) return &c;
    return nullptr;
  }
  for (std::size_t i = 0; i < asked; ++i) wake_.notify_one();
  for (std::size_t i = 0; i < checks.size(); ++i) batch->take(i);
  for (std::size_t i = 0; i < checks.size(); ++i) batch->awaitDone(i);
  for (std::size_t i = 0; i < checks.size(); ++i)
    if (!batch->verified[i]) return &checks[i];
  return nullptr;
}

}  // namespace zx::collserver
