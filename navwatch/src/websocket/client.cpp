#include "navwatch/src/websocket/client.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "navwatch/src/websocket/log_target.hpp"
#include "navwatch/src/websocket/navigation_event.hpp"

namespace zx::navwatch::websocket {
namespace {


// What the client task waits on: a change of the shutdown signal or of the subscription, or the
// end of the reading half.
struct Wakeup {
  std::mutex mu;
  std::condition_variable cv;
  bool poked = false;
  std::optional<Error> read_ended;

  void poke() {
    {
      std::lock_guard lock(mu);
      poked = true;
    }
    cv.notify_all();
  }
};

// The reading half: what the client sends is read and dropped (pings are answered on the
// way), until the stream ends or fails.
void read_until_end(net::WsConnection& conn, Wakeup& wakeup) {
  while (true) {
    auto m = conn.read_message();
    if (m) continue;
    {
      std::lock_guard lock(wakeup.mu);
      wakeup.read_ended = m.error();
    }
    wakeup.cv.notify_all();
    return;
  }
}

Status end_of_reading(const Error& err) {
  if (is_disconnect_error(err)) return {};
  return fail("websocket read error: " + err.message());
}

}  // namespace

bool is_disconnect_error(const Error& error) { return error.is(net::kErrWsPeerGone); }

Status serve_client(std::shared_ptr<net::WsConnection> conn, const net::WsPeer& peer, const PathSender& sender,
                    const std::shared_ptr<ShutdownSignal>& shutdown) {
  auto wakeup = std::make_shared<Wakeup>();
  auto subscription = sender.subscribe();
  subscription.set_waker([weak = std::weak_ptr<Wakeup>(wakeup)] {
    if (auto w = weak.lock()) w->poke();
  });
  const auto shutdown_waker = shutdown->add_waker([weak = std::weak_ptr<Wakeup>(wakeup)] {
    if (auto w = weak.lock()) w->poke();
  });
  kLog.info("WebSocket client connected", {{"peer", peer.text()}});
  std::thread reader([conn, wakeup] { read_until_end(*conn, *wakeup); });

  auto serve = [&]() -> Status {
    while (true) {
      if (shutdown->get()) return {};
      {
        std::lock_guard lock(wakeup->mu);
        if (wakeup->read_ended) return end_of_reading(*wakeup->read_ended);
      }
      auto got = subscription.try_receive();
      using Kind = decltype(got)::Kind;
      if (got.kind == Kind::value) {
        if (auto st = conn->write_message(net::kWsBinary, encode_navigation_event(*got.value)); !st) {
          if (is_disconnect_error(st.error())) return {};
          return fail("failed to send navigation event: " + st.error().message());
        }
        continue;
      }
      if (got.kind == Kind::lagged) {
        kLog.warn("Client lagged behind event stream", {{"peer", peer.text()}, {"skipped", got.skipped}});
        continue;
      }
      std::unique_lock lock(wakeup->mu);
      wakeup->cv.wait(lock, [&] { return wakeup->poked || wakeup->read_ended; });
      wakeup->poked = false;
    }
  };
  Status result = serve();
  shutdown->remove_waker(shutdown_waker);
  // The TCP connection ends here, without a Close frame; that also ends the reading half.
  (void)conn->close();
  reader.join();
  return result;
}

}  // namespace zx::navwatch::websocket
