#include "navwatch/src/websocket/client.hpp"

#include <mutex>

#include "navwatch/src/websocket/log_target.hpp"
#include "navwatch/src/websocket/navigation_event.hpp"

namespace zx::navwatch::websocket {
namespace {

Status end_of_reading(const Error& err) {
  if (is_disconnect_error(err)) return {};
  return fail("websocket read error: " + err.message());
}

// One client from its handshake on, served without a thread of its own: the connection's
// thread, the thread that sends a path and the one that sets the shutdown signal each call in
// when there is something to do. What the client sends keeps it alive; the task ends with the
// connection.
class ClientTask : public std::enable_shared_from_this<ClientTask> {
 public:
  ClientTask(std::shared_ptr<net::WsConnection> conn, net::WsPeer peer, const PathSender& sender,
             std::shared_ptr<ShutdownSignal> shutdown)
      : conn_(std::move(conn)), peer_(std::move(peer)), subscription_(sender.subscribe()), shutdown_(std::move(shutdown)) {}

  void start() {
    std::weak_ptr<ClientTask> weak = weak_from_this();
    subscription_.set_waker([weak] {
      if (auto task = weak.lock()) task->pump();
    });
    shutdown_waker_ = shutdown_->add_waker([weak] {
      if (auto task = weak.lock()) task->pump();
    });
    kLog.info("WebSocket client connected", {{"peer", peer_.text()}});
    // The reading half: what the client sends is dropped, pings are answered on the way.
    conn_->drain([self = shared_from_this()](const Error& err) { self->end(end_of_reading(err)); });
    pump();
  }

 private:
  using Kind = BroadcastReceived<std::string>::Kind;

  // Sends the next path unless one is on its way: one flushed send at a time, so a client that
  // reads slowly holds up only itself and later learns how much it lost.
  void pump() {
    std::unique_lock lock(mu_);
    if (ended_ || sending_) return;
    if (shutdown_->get()) {
      lock.unlock();
      end({});
      return;
    }
    for (;;) {
      auto got = subscription_.try_receive();
      if (got.kind == Kind::lagged) {
        kLog.warn("Client lagged behind event stream", {{"peer", peer_.text()}, {"skipped", got.skipped}});
        continue;
      }
      if (got.kind != Kind::value) return;
      sending_ = true;
      lock.unlock();
      conn_->write_async(net::kWsBinary, encode_navigation_event(*got.value),
                         [self = shared_from_this()](Status sent) { self->sent(std::move(sent)); });
      return;
    }
  }

  void sent(Status st) {
    {
      std::lock_guard lock(mu_);
      sending_ = false;
    }
    if (!st) {
      end(is_disconnect_error(st.error()) ? Status{} : fail("failed to send navigation event: " + st.error().message()));
      return;
    }
    pump();
  }

  void end(Status result) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
    }
    shutdown_->remove_waker(shutdown_waker_);
    // The TCP connection ends here, without a Close frame; that also ends the reading half.
    (void)conn_->close();
    if (!result) {
      kLog.warn("WebSocket client task ended with error", {{"peer", peer_.text()}, {"error", result.error().message()}});
    }
  }

  const std::shared_ptr<net::WsConnection> conn_;
  const net::WsPeer peer_;
  BroadcastReceiver<std::string> subscription_;  // taken from under mu_
  const std::shared_ptr<ShutdownSignal> shutdown_;
  std::uint64_t shutdown_waker_ = 0;
  std::mutex mu_;
  bool sending_ = false;
  bool ended_ = false;
};

}  // namespace

bool is_disconnect_error(const Error& error) { return error.is(net::kErrWsPeerGone); }

void serve_client(std::shared_ptr<net::WsConnection> conn, const net::WsPeer& peer, const PathSender& sender,
                  const std::shared_ptr<ShutdownSignal>& shutdown) {
  std::make_shared<ClientTask>(std::move(conn), peer, sender, shutdown)->start();
}

}  // namespace zx::navwatch::websocket
