#pragma once

// zx::Broadcast: a bounded channel in which every subscriber sees every value sent after it
// subscribed, each at its own pace.
//
// - The channel keeps the last `capacity` values; a subscriber that falls further behind loses
//   the oldest ones and learns how many on its next receive (a `lagged` result), then goes on
//   with the oldest value still kept.
// - A send never waits. A value sent while nobody is subscribed is dropped, and the send says so.
// - The channel closes when its last sender is gone; subscribers still get what is kept for them,
//   then `closed`.
// - A subscriber may register a waker, called (outside the channel's lock) after each send and at
//   the close, so that a loop that does not block on the channel (an asynchronous task) learns
//   when to look again.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace zx {

template <class T>
struct BroadcastReceived {
  enum class Kind { value, lagged, empty, closed };
  Kind kind = Kind::empty;
  std::optional<T> value;     // with `value`
  std::uint64_t skipped = 0;  // with `lagged`: how many values this subscriber lost
};

namespace broadcast_detail {

template <class T>
struct Shared {
  explicit Shared(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::mutex mu;
  std::condition_variable cv;
  std::size_t capacity;
  std::deque<T> values;
  std::uint64_t first = 0;  // sequence number of values.front()
  std::size_t senders = 0;
  std::size_t receivers = 0;
  std::uint64_t next_waker = 0;
  std::map<std::uint64_t, std::function<void()>> wakers;

  std::uint64_t end() const { return first + values.size(); }
  bool closed() const { return senders == 0; }
  void wake() {
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard guard(mu);
      for (auto& [id, w] : wakers) calls.push_back(w);
    }
    cv.notify_all();
    for (auto& w : calls) w();
  }
};

}  // namespace broadcast_detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : shared_(std::make_shared<broadcast_detail::Shared<T>>(capacity)) {
    shared_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& other) : shared_(other.shared_) { add_sender(); }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~BroadcastSender() { release(); }

  // True when at least one subscriber will see the value; false (value dropped) when none is
  // subscribed or the sender was moved from.
  bool send(T value) {
    if (!shared_) return false;
    {
      std::lock_guard guard(shared_->mu);
      if (shared_->receivers == 0) return false;
      shared_->values.push_back(std::move(value));
      if (shared_->values.size() > shared_->capacity) {
        shared_->values.pop_front();
        ++shared_->first;
      }
    }
    shared_->wake();
    return true;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(shared_); }

  std::size_t receiver_count() const {
    if (!shared_) return 0;
    std::lock_guard guard(shared_->mu);
    return shared_->receivers;
  }

 private:
  void add_sender() {
    if (!shared_) return;
    std::lock_guard guard(shared_->mu);
    ++shared_->senders;
  }
  void release() {
    if (!shared_) return;
    bool last = false;
    {
      std::lock_guard guard(shared_->mu);
      last = --shared_->senders == 0;
    }
    if (last) shared_->wake();
    shared_.reset();
  }

  std::shared_ptr<broadcast_detail::Shared<T>> shared_;
};

template <class T>
class BroadcastReceiver {
 public:
  using Received = BroadcastReceived<T>;
  using Kind = typename Received::Kind;

  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : shared_(std::move(other.shared_)), next_(other.next_), waker_(std::exchange(other.waker_, 0)) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
      next_ = other.next_;
      waker_ = std::exchange(other.waker_, 0);
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next value, the count of values lost, `empty` or `closed`, without waiting.
  Received try_receive() {
    std::lock_guard guard(shared_->mu);
    return take_locked();
  }

  // Waits up to `timeout` (or until `stop` is requested) for something other than `empty`.
  Received receive_for(std::chrono::steady_clock::duration timeout, std::stop_token stop = {}) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Before the lock: a stop already requested runs the callback right here.
    std::stop_callback wake_on_stop(stop, [this] {
      std::lock_guard guard(shared_->mu);
      shared_->cv.notify_all();
    });
    std::unique_lock lock(shared_->mu);
    for (;;) {
      Received r = take_locked();
      if (r.kind != Kind::empty || stop.stop_requested()) return r;
      if (shared_->cv.wait_until(lock, deadline) == std::cv_status::timeout) return take_locked();
    }
  }

  // Called after every send and at the close, on the sending thread; replaces an earlier waker.
  // A send that began before the receiver went away may still call it once, so it must not
  // capture what dies with the receiver unless it holds it (a shared or weak pointer).
  void set_waker(std::function<void()> waker) {
    std::lock_guard guard(shared_->mu);
    if (waker_ != 0) shared_->wakers.erase(waker_);
    waker_ = ++shared_->next_waker;
    shared_->wakers.emplace(waker_, std::move(waker));
  }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<broadcast_detail::Shared<T>> shared) : shared_(std::move(shared)) {
    std::lock_guard guard(shared_->mu);
    ++shared_->receivers;
    next_ = shared_->end();
  }

  Received take_locked() {
    auto& s = *shared_;
    if (next_ < s.first) {
      Received r{Kind::lagged, std::nullopt, s.first - next_};
      next_ = s.first;
      return r;
    }
    if (next_ < s.end()) {
      Received r{Kind::value, s.values[static_cast<std::size_t>(next_ - s.first)], 0};
      ++next_;
      return r;
    }
    return Received{s.closed() ? Kind::closed : Kind::empty, std::nullopt, 0};
  }

  void release() {
    if (!shared_) return;
    // Dropped after the lock: this may be the last reference to the channel and its mutex.
    auto shared = std::move(shared_);
    std::lock_guard guard(shared->mu);
    --shared->receivers;
    if (waker_ != 0) shared->wakers.erase(waker_);
    waker_ = 0;
  }

  std::shared_ptr<broadcast_detail::Shared<T>> shared_;
  std::uint64_t next_ = 0;
  std::uint64_t waker_ = 0;
};

}  // namespace zx
