#pragma once

// The daemon's one road for push notifications: every writer puts single event messages on
// `Queue` and follows each successful put with exactly one wake-up on `Notify`; each
// "/subscribe_all" connection waits for a wake-up and then takes up to four items. Wake-ups are
// never dropped: with 1024 waiting, the next send waits for a reader.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace google::protobuf {
class Message;
}

namespace zx::asyncjob {

// One event message (an AsyncJob, a CloudEvent, ...), or a whole RECONNECT/DISCONNECT
// Notification.
using PipeItem = std::shared_ptr<const google::protobuf::Message>;

inline constexpr std::size_t kNotifyCapacity = 1024;

// An unbounded first-in first-out queue, safe for any number of writers and readers.
class ItemQueue {
 public:
  explicit ItemQueue(Clock& clock = Clock::system());

  // Fails with kErrChannelClosed once the queue was disposed.
  Status Put(PipeItem item);
  // Up to n items: waits at most `timeout` for the first (kErrTimeout when none came), then
  // takes what is waiting. After Dispose the items left are still handed out, then
  // kErrChannelClosed.
  Result<std::vector<PipeItem>> Poll(std::size_t n, Clock::duration timeout);
  std::size_t Len() const { return items_.size(); }
  void Dispose() { items_.close(); }
  bool Disposed() const { return items_.closed(); }

 private:
  Channel<PipeItem> items_;
};

class NotificationPipe {
 public:
  explicit NotificationPipe(Clock& clock = Clock::system());
  // Stops the signalling task; wake-ups it still owed are dropped.
  ~NotificationPipe();
  NotificationPipe(const NotificationPipe&) = delete;
  NotificationPipe& operator=(const NotificationPipe&) = delete;

  ItemQueue Queue;
  Channel<std::monostate> Notify;

  // The writers' protocol for writers that must never wait on the subscribers: puts the item,
  // then has the pipe's signalling task send its wake-up. Fails (and owes no wake-up) when the
  // queue was disposed.
  Status Publish(PipeItem item);
  // The same with the wake-up sent on the caller's thread, waiting while Notify is full; the
  // wait ends with ctx.
  Status PublishInline(PipeItem item, const Context& ctx);

  // Wake-ups owed by the signalling task, not yet on Notify (one of them may be in a send that
  // waits for room).
  std::size_t PendingWakeUps() const;

 private:
  void signalLoop();

  Cancellable stop_;
  mutable std::mutex mu_;
  std::condition_variable_any owed_cv_;
  std::size_t owed_ = 0;
  std::thread signaller_;
};

}  // namespace zx::asyncjob
