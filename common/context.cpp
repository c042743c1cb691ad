/*
 * Carries cancellation, deadlines and their causes down a tree of contexts. A child state shares
 * ownership of its parent and listens to the parent's stop token, while the parent holds no owning
 * pointer to the child. Cancel calls, expired deadlines and parent endings all go through
 * State::end, where the first one wins. It records the error before it requests the stop, so code
 * woken by the token finds the reason already set.
 */
#include "common/context.hpp"

#include <atomic>
#include <mutex>

namespace zx {

struct Context::State {
  explicit State(Clock& c, bool cancellable)
      : clock(&c), source(cancellable ? std::stop_source() : std::stop_source(std::nostopstate)) {}

  // Records the first ending and wakes everything that waits on the context. Children and
  // on_done callbacks run here, on this thread.
  void end(const Error& why, const std::optional<Error>& given_cause) {
    Clock::Timer timer;
    {
      std::lock_guard guard(mutex);
      if (err) return;
      err = why;
      cause = given_cause ? *given_cause : why;
      // Taken out under the lock but cancelled after it, so that end() does not lock the clock's
      // mutex while holding this one.
      timer = std::move(deadline_timer);
    }
    timer.cancel();
    // Must run with the mutex free: the links of child contexts run inside this call and lock it
    // again through ending().
    source.request_stop();
  }

  std::pair<std::optional<Error>, std::optional<Error>> ending() const {
    std::lock_guard guard(mutex);
    return {err, cause};
  }

  Clock* clock;
  std::optional<Clock::time_point> deadline;  // set before the state is shared, never after
  std::stop_source source;
  mutable std::mutex mutex;
  std::optional<Error> err;
  std::optional<Error> cause;
  Clock::Timer deadline_timer;
  // Declared in this order so that the link to the parent goes before the parent itself.
  std::shared_ptr<State> parent;
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
};

namespace {

const std::shared_ptr<Context::State>& system_background() {
  // Never destroyed, like the system clock it uses.
  static const auto* const state =
      new std::shared_ptr<Context::State>(std::make_shared<Context::State>(Clock::system(), false));
  return *state;
}

}  // namespace

struct DoneCallback::Registration {
  enum Phase { kPending, kStarted, kStopped };
  Registration(const std::stop_token& token, std::function<void()> fn)
      : phase(std::make_shared<std::atomic<int>>(kPending)),
        callback(token, [phase = phase, fn = std::move(fn)] {
          int expected = kPending;
          if (phase->compare_exchange_strong(expected, kStarted)) fn();
        }) {}
  // Must be declared before callback, whose initialiser copies it and may run fn at once when the
  // token has already been stopped.
  std::shared_ptr<std::atomic<int>> phase;
  std::stop_callback<std::function<void()>> callback;
};

DoneCallback::DoneCallback(DoneCallback&& other) noexcept = default;

DoneCallback& DoneCallback::operator=(DoneCallback&& other) noexcept {
  if (this != &other) {
    stop();
    reg_ = std::move(other.reg_);
  }
  return *this;
}

DoneCallback::~DoneCallback() { stop(); }

bool DoneCallback::stop() {
  if (!reg_) return false;
  int expected = Registration::kPending;
  // The callback and stop() race to move phase away from kPending; true means stop() won and fn
  // will never run.
  const bool prevented = reg_->phase->compare_exchange_strong(expected, Registration::kStopped);
  reg_.reset();  // waits for a callback that runs on another thread
  return prevented;
}

Context::Context() : Context(system_background()) {}

// The parameter has been moved from, so the token is read through state_, which must therefore be
// initialised before stop_.
Context::Context(std::shared_ptr<State> state)
    : state_(std::move(state)), stop_(state_->source.get_token()) {}

Context Context::background(Clock& clock) {
  if (&clock == &Clock::system()) return Context();
  return Context(std::make_shared<State>(clock, false));
}

std::optional<Error> Context::err() const { return state_->ending().first; }

std::optional<Error> Context::cause() const { return state_->ending().second; }

std::optional<Context::time_point> Context::deadline() const { return state_->deadline; }

Clock& Context::clock() const { return *state_->clock; }

void Context::wait() const { wait_until(Clock::forever()); }

bool Context::wait_for(duration d) const { return wait_until(clock().now() + d); }

bool Context::wait_until(time_point t) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is always false, so only a stop or the time ends the wait; on a background
  // context with no time limit it blocks for good.
  clock().wait_until(lock, cv, stop_, t, [] { return false; });
  return done();
}

DoneCallback Context::on_done(std::function<void()> fn) const {
  DoneCallback handle;
  // If the context has already ended, fn runs right here, before the handle is returned.
  handle.reg_ = std::make_unique<DoneCallback::Registration>(stop_, std::move(fn));
  return handle;
}

namespace {

std::shared_ptr<Context::State> make_child(const std::shared_ptr<Context::State>& parent,
                                           std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<Context::State>(*parent->clock, true);
  child->deadline = deadline;
  child->parent = parent;
  const std::stop_token parent_stop = parent->source.get_token();
  if (parent_stop.stop_possible()) {
    // A shared pointer in the callback would make the child own itself through parent_link, and it
    // would never be freed.
    std::weak_ptr<Context::State> weak = child;
    Context::State* raw_parent = parent.get();
    // Runs at once if the parent has already ended, so the child may be returned already ended.
    // The raw pointer stays valid because child->parent outlives the link.
    child->parent_link.emplace(parent_stop, [weak, raw_parent] {
      if (auto c = weak.lock()) {
        auto [err, cause] = raw_parent->ending();
        if (err) c->end(*err, cause);
      }
    });
  }
  return child;
}

}  // namespace

// With no cause given, end() records the cancellation error as the cause too.
void CancelFunc::operator()() const { state_->end(Error(kErrCanceled), std::nullopt); }

void CancelFunc::operator()(Error cause) const { state_->end(Error(kErrCanceled), cause); }

Cancellable with_cancel(const Context& parent) {
  // The deadline is copied for reporting and comparison only; no timer is set, since the parent's
  // own ending arrives through the link.
  auto child = make_child(parent.state_, parent.state_->deadline);
  return Cancellable{Context(child), CancelFunc(child)};
}

Cancellable with_deadline(const Context& parent, Clock::time_point deadline) {
  const auto parent_deadline = parent.state_->deadline;
  // The earlier deadline wins: if the parent is due in 5s and 10s is asked for, the child keeps 5s
  // and needs no timer.
  if (parent_deadline && *parent_deadline <= deadline) return with_cancel(parent);
  auto child = make_child(parent.state_, deadline);
  Clock& clock = *child->clock;
  if (clock.now() >= deadline) {
    // Changes nothing if the parent had already ended the child; that first error stands.
    child->end(Error(kErrDeadlineExceeded), std::nullopt);
  } else {
    std::weak_ptr<Context::State> weak = child;
    // Scheduled before child->mutex is taken, because a manual clock may run the call here at once
    // and end() locks that mutex. The weak pointer lets the state be freed before the deadline,
    // which cancels the timer.
    Clock::Timer timer = clock.at(deadline, [weak] {
      if (auto c = weak.lock()) c->end(Error(kErrDeadlineExceeded), std::nullopt);
    });
    std::unique_lock lock(child->mutex);
    if (!child->err) {
      child->deadline_timer = std::move(timer);
    } else {
      // The child ended before its timer was stored, so end() found none to cancel. It is
      // cancelled here instead, again outside the state's lock.
      lock.unlock();
      timer.cancel();
    }
  }
  return Cancellable{Context(child), CancelFunc(child)};
}

Cancellable with_timeout(const Context& parent, Clock::duration timeout) {
  return with_deadline(parent, parent.clock().now() + timeout);
}

}  // namespace zx
