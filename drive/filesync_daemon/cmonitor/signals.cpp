#include "drive/filesync_daemon/cmonitor/signals.hpp"

#include "drive/filesync_daemon/csclient/client.hpp"

namespace zx::cmonitor {

namespace {

template <class From, class Wrap>
void relay(From& from, Channel<Signal>& to, const Context& ctx, Wrap wrap) {
  while (auto value = from.receive(ctx)) {
    if (!to.send(wrap(std::move(*value)), ctx)) return;
  }
}

}  // namespace

ConnectionSignals::ConnectionSignals(csclient::Client& client, const Context& ctx, TaskGroup& tasks,
                                     const std::string& name)
    : ctx_(ctx) {
  tasks.Spawn(name + "-conn", [this, &client] {
    relay(client.ConnectCh(), inbox_, ctx_, [](std::monostate) { return Signal(Connected{}); });
  });
  tasks.Spawn(name + "-notif", [this, &client] {
    relay(client.NotifyCh(), inbox_, ctx_, [](::collection::FSMessage_Notification n) { return Signal(std::move(n)); });
  });
}

Result<Signal> ConnectionSignals::next() { return inbox_.receive(ctx_); }

}  // namespace zx::cmonitor
