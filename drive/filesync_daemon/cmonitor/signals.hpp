#pragma once

// The two things a monitor loop waits for on its connection, in one inbox: connect signals and
// server notifications, each relayed by a task of its own, so that the loop takes whichever
// comes first.

#include <cstdint>
#include <optional>
#include <variant>

#include "common/channel.hpp"
#include "common/context.hpp"
#include "common/task_group.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {
class Client;
}  // namespace zx::csclient

namespace zx::cmonitor {

struct Connected {};
using Signal = std::variant<Connected, ::collection::FSMessage_Notification>;

// The sequence number an acknowledgement carries: the notification's, absent when it had none.
inline std::optional<std::uint64_t> ackSeq(const ::collection::FSMessage_Notification& n) {
  if (!n.has_seq()) return std::nullopt;
  return n.seq();
}

class ConnectionSignals {
 public:
  // The relays end with ctx; the client and this object must outlive them.
  ConnectionSignals(csclient::Client& client, const Context& ctx, TaskGroup& tasks, const std::string& name);
  // The next signal; the context's error once it has ended.
  Result<Signal> next();

 private:
  // Unbuffered, so that a relay holds at most one signal that the loop has not taken.
  Channel<Signal> inbox_{0};
  Context ctx_;
};

}  // namespace zx::cmonitor
