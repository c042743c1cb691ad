#pragma once

// zx::Channel<T>: a bounded, closable queue between threads, safe for any number of senders and
// receivers.
//
// - Capacity n > 0 buffers up to n values; a send waits while the buffer is full.
// - Capacity 0 is a hand-over: a send returns only once a receiver has taken the value.
// - Blocked senders and receivers are served first come, first served.
// - close() is idempotent. Afterwards every send fails with kErrChannelClosed, blocked ones
//   too (their values are dropped, never delivered); receivers still get the buffered values,
//   then kErrChannelClosed.
// - Timed operations (send_for/receive_for) run on the channel's clock and fail with
//   kErrTimeout; operations with a Context fail with the context's err() once it has ended
//   (checked first, so an ended context never sends or receives).
// - A value is either delivered or stays with the failing sender: a send that is cut short by a
//   timeout or a cancellation has not handed its value to anybody, and a send that succeeded has.
// - send_all and receive_all move runs of values under one lock and one wake-up, for streams
//   whose values are too small to pay a thread hand-over each.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace zx {

inline constexpr ErrorKind kErrChannelClosed{"channel closed"};

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity, Clock& clock = Clock::system())
      : clock_(&clock), capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t capacity() const { return capacity_; }
  // Values waiting in the buffer (always 0 for a hand-over channel).
  std::size_t size() const {
    std::lock_guard guard(mutex_);
    return buffer_.size();
  }
  bool closed() const {
    std::lock_guard guard(mutex_);
    return closed_;
  }
  void close() {
    std::lock_guard guard(mutex_);
    closed_ = true;
    senders_.clear();  // blocked senders see closed_ and fail with their value untaken
    cv_.notify_all();
  }

  Status send(T value) { return send_impl(value, {}, Clock::forever(), nullptr); }
  Status send(T value, const Context& ctx) {
    return send_impl(value, ctx.stop_token(), Clock::forever(), &ctx);
  }
  Status send_for(T value, Clock::duration timeout) {
    return send_impl(value, {}, clock_->now() + timeout, nullptr);
  }
  // Sends without waiting: true when the value went into the buffer or to a waiting receiver.
  // The value is moved from only then.
  bool try_send(T&& value) {
    std::lock_guard guard(mutex_);
    if (closed_ || !deliver_locked(value)) return false;
    cv_.notify_all();
    return true;
  }
  bool try_send(const T& value) {
    T copy(value);
    return try_send(std::move(copy));
  }

  // Sends the values in order, each as send would, waking receivers once for every run that
  // fits; a sender already waiting is not overtaken. On failure the values from the first one
  // not delivered on stay in `values`, and those before it have been delivered.
  Status send_all(std::vector<T>& values, const Context& ctx) {
    std::size_t next = 0;
    auto keepUndelivered = [&] { values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(next)); };
    while (next < values.size()) {
      {
        std::lock_guard lock(mutex_);
        const std::size_t before = next;
        if (!ctx.done() && !closed_ && senders_.empty()) {
          while (next < values.size() && deliver_locked(values[next])) ++next;
        }
        if (next != before) cv_.notify_all();
        if (next == values.size()) break;
      }
      // No room: waits as one send does for the next value, then fills what room there is.
      if (auto st = send_impl(values[next], ctx.stop_token(), Clock::forever(), &ctx); !st) {
        keepUndelivered();
        return st;
      }
      ++next;
    }
    values.clear();
    return {};
  }

  Result<T> receive() { return receive_impl({}, Clock::forever(), nullptr); }
  Result<T> receive(const Context& ctx) { return receive_impl(ctx.stop_token(), Clock::forever(), &ctx); }
  Result<T> receive_for(Clock::duration timeout) {
    return receive_impl({}, clock_->now() + timeout, nullptr);
  }
  // Waits as receive does for a value, then takes the values waiting behind it too, up to `max`
  // in all, waking the senders that room was made for once.
  Result<std::vector<T>> receive_all(const Context& ctx, std::size_t max) {
    return receive_all_impl(ctx.stop_token(), Clock::forever(), &ctx, max);
  }
  Result<std::vector<T>> receive_all_for(Clock::duration timeout, std::size_t max) {
    return receive_all_impl({}, clock_->now() + timeout, nullptr, max);
  }
  // A buffered value or one from a blocked sender, without waiting.
  std::optional<T> try_receive() {
    std::lock_guard guard(mutex_);
    auto v = take_locked();
    if (v) cv_.notify_all();
    return v;
  }

 private:
  struct Offer {  // a sender waiting for a receiver or for room
    T* value;
    bool taken = false;
  };
  struct Slot {  // a receiver waiting for a value
    std::optional<T> value;
  };

  Status send_impl(T& value, std::stop_token stop, Clock::time_point deadline, const Context* ctx) {
    std::unique_lock lock(mutex_);
    if (ctx && ctx->done()) return fail(*ctx->err());
    if (closed_) return fail(kErrChannelClosed);
    if (deliver_locked(value)) {
      cv_.notify_all();
      return {};
    }
    Offer offer{&value};
    senders_.push_back(&offer);
    clock_->wait_until(lock, cv_, std::move(stop), deadline,
                       [&] { return offer.taken || closed_; });
    if (offer.taken) return {};
    if (auto it = std::find(senders_.begin(), senders_.end(), &offer); it != senders_.end()) {
      senders_.erase(it);
    }
    if (closed_) return fail(kErrChannelClosed);
    if (ctx && ctx->done()) return fail(*ctx->err());
    return fail(kErrTimeout);
  }

  // Waits under `lock` for a value; `took` is set when it came from the buffer or a blocked
  // sender here, which the senders waiting for room must then be told.
  Result<T> receive_locked(std::unique_lock<std::mutex>& lock, std::stop_token stop, Clock::time_point deadline,
                           const Context* ctx, bool& took) {
    if (ctx && ctx->done()) return fail(*ctx->err());
    if (auto v = take_locked()) {
      took = true;
      return std::move(*v);
    }
    if (closed_) return fail(kErrChannelClosed);
    Slot slot;
    receivers_.push_back(&slot);
    clock_->wait_until(lock, cv_, std::move(stop), deadline,
                       [&] { return slot.value.has_value() || closed_; });
    if (slot.value) return std::move(*slot.value);
    if (auto it = std::find(receivers_.begin(), receivers_.end(), &slot); it != receivers_.end()) {
      receivers_.erase(it);
    }
    if (closed_) return fail(kErrChannelClosed);
    if (ctx && ctx->done()) return fail(*ctx->err());
    return fail(kErrTimeout);
  }

  Result<T> receive_impl(std::stop_token stop, Clock::time_point deadline, const Context* ctx) {
    std::unique_lock lock(mutex_);
    bool took = false;
    auto v = receive_locked(lock, std::move(stop), deadline, ctx, took);
    if (took) cv_.notify_all();
    return v;
  }

  // The first value and those waiting behind it, under one hold of the lock.
  Result<std::vector<T>> receive_all_impl(std::stop_token stop, Clock::time_point deadline, const Context* ctx,
                                          std::size_t max) {
    std::unique_lock lock(mutex_);
    bool took = false;
    auto first = receive_locked(lock, std::move(stop), deadline, ctx, took);
    if (!first) return fail(first.error());
    std::vector<T> values;
    values.push_back(std::move(*first));
    while (values.size() < max) {
      auto v = take_locked();
      if (!v) break;
      values.push_back(std::move(*v));
      took = true;
    }
    if (took) cv_.notify_all();
    return values;
  }

  // Hands the value to the first waiting receiver, else buffers it if there is room.
  bool deliver_locked(T& value) {
    if (!receivers_.empty()) {
      Slot* r = receivers_.front();
      receivers_.pop_front();
      r->value.emplace(std::move(value));
      return true;
    }
    if (buffer_.size() < capacity_) {
      buffer_.push_back(std::move(value));
      return true;
    }
    return false;
  }

  // The oldest buffered value (moving the first blocked sender's value into the room it frees),
  // else the first blocked sender's value.
  std::optional<T> take_locked() {
    if (!buffer_.empty()) {
      std::optional<T> v(std::move(buffer_.front()));
      buffer_.pop_front();
      if (!senders_.empty()) {
        Offer* o = senders_.front();
        senders_.pop_front();
        buffer_.push_back(std::move(*o->value));
        o->taken = true;
      }
      return v;
    }
    if (!senders_.empty()) {
      Offer* o = senders_.front();
      senders_.pop_front();
      std::optional<T> v(std::move(*o->value));
      o->taken = true;
      return v;
    }
    return std::nullopt;
  }

  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  Clock* clock_;
  std::size_t capacity_;
  bool closed_ = false;
  std::deque<T> buffer_;
  std::deque<Offer*> senders_;
  std::deque<Slot*> receivers_;
};

}  // namespace zx
