/*
 * Counts permits under one mutex and keeps the waiters in a single queue of tickets, so a newcomer
 * gets a free permit at once only when nobody is queued. Blocked threads and callbacks share that
 * queue: a thread sleeps until its own ticket is at the front and a permit is free, while
 * dispatch_locked starts the callbacks when a permit comes back or a waiting thread leaves the
 * queue.
 */
#include "common/limiter.hpp"

#include <algorithm>

namespace zx {

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permit already held goes back first; overwriting the pointer would leave it counted as
    // taken.
    release();
    limiter_ = other.limiter_;
    other.limiter_ = nullptr;
  }
  return *this;
}

void Permit::release() {
  if (limiter_ != nullptr) limiter_->release();
  limiter_ = nullptr;
}

Limiter::Limiter(std::size_t permits, Clock& clock) : clock_(&clock), capacity_(permits) {}

Permit Limiter::acquire() {
  auto p = acquire_impl({}, Clock::forever(), nullptr);
  return std::move(*p);  // an unbounded wait without a context cannot fail
}

Result<Permit> Limiter::acquire(const Context& ctx) {
  return acquire_impl(ctx.stop_token(), Clock::forever(), &ctx);
}

Result<Permit> Limiter::acquire_for(Clock::duration timeout) {
  return acquire_impl({}, clock_->now() + timeout, nullptr);
}

std::optional<Permit> Limiter::try_acquire() {
  std::lock_guard guard(mutex_);
  if (!waiting_.empty() || in_use_ >= capacity_) return std::nullopt;
  ++in_use_;
  return Permit(this);
}

void Limiter::when_free(std::function<void(Permit)> fn) {
  std::unique_lock lock(mutex_);
  if (waiting_.empty() && in_use_ < capacity_) {
    ++in_use_;
    // fn may drop its permit at once, which calls release() and locks this same mutex.
    lock.unlock();
    fn(Permit(this));
    return;
  }
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  callbacks_.emplace(ticket, std::move(fn));
}

void Limiter::release() {
  std::unique_lock lock(mutex_);
  if (in_use_ == 0) return;
  --in_use_;
  // Wakes all, because only the thread whose ticket is at the front can go on, and notify_one
  // might pick another.
  cv_.notify_all();
  dispatch_locked(lock);
}

void Limiter::dispatch_locked(std::unique_lock<std::mutex>& lock) {
  if (dispatching_) return;
  dispatching_ = true;
  while (!waiting_.empty() && in_use_ < capacity_) {
    auto it = callbacks_.find(waiting_.front());
    if (it == callbacks_.end()) break;  // a blocked thread is next: it takes the permit itself
    auto fn = std::move(it->second);
    callbacks_.erase(it);
    waiting_.pop_front();
    ++in_use_;
    lock.unlock();
    fn(Permit(this));
    lock.lock();
  }
  dispatching_ = false;
  // A thread may now be at the front with a free permit.
  cv_.notify_all();
}

std::size_t Limiter::in_use() const {
  std::lock_guard guard(mutex_);
  return in_use_;
}

Result<Permit> Limiter::acquire_impl(std::stop_token stop, Clock::time_point deadline,
                                     const Context* ctx) {
  std::unique_lock lock(mutex_);
  if (ctx && ctx->done()) return fail(*ctx->err());
  if (waiting_.empty() && in_use_ < capacity_) {
    ++in_use_;
    return Permit(this);
  }
  const std::uint64_t ticket = next_ticket_++;
  waiting_.push_back(ticket);
  const bool got = clock_->wait_until(lock, cv_, std::move(stop), deadline, [&] {
    return in_use_ < capacity_ && waiting_.front() == ticket;
  });
  // Done after a timeout or a stop too: a ticket left at the front would block everyone behind it.
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
  if (got) ++in_use_;
  // The next waiter may now be at the front with a free permit.
  cv_.notify_all();
  dispatch_locked(lock);
  if (got) return Permit(this);
  if (ctx && ctx->done()) return fail(*ctx->err());
  return fail(kErrTimeout);
}

}  // namespace zx
