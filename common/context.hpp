#pragma once

// zx::Context: the stop signal of long-lived work.
//
// A context ends once, when it is cancelled (optionally with a cause), when its deadline passes
// on its clock, or when its parent ends; it never ends otherwise. Copies share one state, so a
// context is passed by value. Work checks done()/err(), blocks with wait_for(), hands
// stop_token() to a condition-variable wait (Clock::wait_until), or registers on_done().
//
//   auto [ctx, cancel] = zx::with_timeout(parent, std::chrono::seconds(5));
//   ...
//   cancel(zx::Error("user stopped"));   // ctx.err() is kErrCanceled, ctx.cause() the given error
//
// Children end with their parent and take over its error and cause; ending a child leaves the
// parent alone. A child's deadline is never later than its parent's.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "common/clock.hpp"
#include "common/error.hpp"

namespace zx {

inline constexpr ErrorKind kErrCanceled{"context canceled"};
inline constexpr ErrorKind kErrDeadlineExceeded{"context deadline exceeded"};

struct Cancellable;

// Removes an on_done() callback when destroyed or stopped.
class DoneCallback {
 public:
  DoneCallback() = default;
  DoneCallback(DoneCallback&&) noexcept;
  DoneCallback& operator=(DoneCallback&& other) noexcept;
  ~DoneCallback();
  // Keeps the callback from running. True when it had not started; once this returns, a callback
  // running on another thread has finished.
  bool stop();

 private:
  friend class Context;
  struct Registration;
  std::unique_ptr<Registration> reg_;
};

class Context {
 public:
  using time_point = Clock::time_point;
  using duration = Clock::duration;

  // A context that never ends, on the system clock.
  Context();
  // A context that never ends, whose children time out on `clock`.
  static Context background(Clock& clock = Clock::system());

  bool done() const { return stop_.stop_requested(); }
  // Empty while the context lives; then kErrCanceled or kErrDeadlineExceeded.
  std::optional<Error> err() const;
  // The error given to cancel(), or err() when none was given.
  std::optional<Error> cause() const;
  std::optional<time_point> deadline() const;
  Clock& clock() const;

  // Blocks until the context ends.
  void wait() const;
  // Blocks until the context ends or its clock has run d; true when it ended.
  bool wait_for(duration d) const;
  bool wait_until(time_point t) const;

  // Stop is requested on this token when the context ends.
  std::stop_token stop_token() const { return stop_; }

  // Runs fn once when the context ends: on the thread that ends it, or at once on this thread
  // when it has already ended. fn must be short and must not block.
  [[nodiscard]] DoneCallback on_done(std::function<void()> fn) const;

  struct State;  // shared by the copies; defined in context.cpp

 private:
  friend class CancelFunc;
  friend struct Cancellable;
  friend Cancellable with_cancel(const Context&);
  friend Cancellable with_deadline(const Context&, time_point);
  explicit Context(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::stop_token stop_;
};

// Ends its context with kErrCanceled; the first call wins, later calls do nothing.
class CancelFunc {
 public:
  void operator()() const;
  void operator()(Error cause) const;

 private:
  friend Cancellable with_cancel(const Context&);
  friend Cancellable with_deadline(const Context&, Clock::time_point);
  explicit CancelFunc(std::shared_ptr<Context::State> state) : state_(std::move(state)) {}
  std::shared_ptr<Context::State> state_;
};

struct Cancellable {
  Context ctx;
  CancelFunc cancel;
};

Cancellable with_cancel(const Context& parent);
// Also ends with kErrDeadlineExceeded when the parent's clock reaches `deadline`.
Cancellable with_deadline(const Context& parent, Clock::time_point deadline);
Cancellable with_timeout(const Context& parent, Clock::duration timeout);

}  // namespace zx
