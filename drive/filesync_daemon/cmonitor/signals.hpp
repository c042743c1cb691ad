#pragma once

// The two things a monitor loop waits for on its connection, in one inbox: connect signals and
// server notifications, each relayed by a task of its own, so that the loop takes whichever
// comes first.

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
