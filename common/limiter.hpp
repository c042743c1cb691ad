#pragma once

// zx::Limiter: a counting semaphore of a fixed number of permits.
//
// acquire*() hands out a Permit, which gives its permit back when destroyed (or on release()).
// Waiters are served first come, first served. Timed acquires run on the limiter's clock and
// fail with kErrTimeout; context-aware ones fail with the context's err() once it has ended.
// release() without a permit puts one back only while some are taken; beyond the capacity it is
// dropped, so a stray release can never raise the limit. A limiter must outlive its permits.
// when_free() waits in turn with the other waiters without holding a thread: the work it is
// given starts on whichever thread frees the permit.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <condition_variable>
#include <functional>
#include <map>
#include <optional>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace zx {

class Limiter;

// A limiter used as a counting semaphore whose waits give up (the drive client's
// TimeoutSemaphore and its process-wide HTTP request limit) fails with this when no permit came
// free in time.
inline constexpr ErrorKind kErrTimeoutSemaphoreTimeout{"TimeoutSemaphore: timedout"};

class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept : limiter_(other.limiter_) { other.limiter_ = nullptr; }
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  explicit operator bool() const { return limiter_ != nullptr; }
  void release();
  // Keeps the permit taken without this object; the owner gives it back with Limiter::release().
  void detach() { limiter_ = nullptr; }

 private:
  friend class Limiter;
  explicit Permit(Limiter* limiter) : limiter_(limiter) {}
  Limiter* limiter_ = nullptr;
};

class Limiter {
 public:
  explicit Limiter(std::size_t permits, Clock& clock = Clock::system());
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  Permit acquire();
  Result<Permit> acquire(const Context& ctx);
  Result<Permit> acquire_for(Clock::duration timeout);
  std::optional<Permit> try_acquire();
  // Calls fn with a permit once one is free and every earlier waiter is served: at once on this
  // thread, or later on the thread whose release frees it. fn runs outside the limiter's lock
  // and should only hand its work on (post it to a pool); waiters still queued when the limiter
  // goes are dropped uncalled.
  void when_free(std::function<void(Permit)> fn);
  void release();

  std::size_t capacity() const { return capacity_; }
  std::size_t in_use() const;

 private:
  Result<Permit> acquire_impl(std::stop_token stop, Clock::time_point deadline, const Context* ctx);
  // Hands free permits to the queued callbacks at the front, one after the other, until the
  // front is a blocked thread or no permit is free. A release from inside a callback only frees
  // its permit: the dispatching thread hands it on, so a chain of callbacks never recurses.
  void dispatch_locked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  Clock* clock_;
  const std::size_t capacity_;
  std::size_t in_use_ = 0;
  std::uint64_t next_ticket_ = 0;        // handed to each waiter in arrival order
  std::deque<std::uint64_t> waiting_;    // tickets of the waiters, oldest first
  std::map<std::uint64_t, std::function<void(Permit)>> callbacks_;  // the waiters that are no thread
  bool dispatching_ = false;
};

}  // namespace zx
