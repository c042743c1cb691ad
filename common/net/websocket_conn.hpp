#pragma once

// Inside common/net only: one WebSocket connection run on a thread of its own, shared by the
// client (websocket_client.cpp) and the server (websocket_server.cpp). It pulls in Boost.Beast,
// so keep it out of every header outside common/net.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
// A client masks every byte it sends, a server unmasks every byte it reads: Beast's masking loop
// becomes vector code only at -O3, five times faster than at -O2 (a third of a millisecond a
// block). Included here, before anything else of Beast's WebSocket, so that every unit of this
// package compiles it the same way.
#pragma GCC push_options
#pragma GCC optimize("O3")
#include <boost/beast/websocket/detail/mask.hpp>
#pragma GCC pop_options
#include <boost/beast/websocket.hpp>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/net/message_buffer.hpp"
#include "common/net/websocket.hpp"

namespace zx::net::wsdetail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

inline constexpr std::string_view kClosedText = "use of closed network connection";

// A message goes out as one frame. A client masks what it sends through a write buffer: 256 KiB
// stays in the core's cache while it is copied in, masked and handed to the socket (a buffer of
// a whole block is written, masked and sent from memory three times over). Asio's write hands
// the socket at most 64 KiB a call, so a block takes 32 calls, where Beast's 4 KiB buffer would
// take 512.
// A server writes unmasked, straight from the message.
inline constexpr std::size_t kWriteBufferBytes = 256 * 1024;
// The largest message read into room reserved beforehand: a block request and its envelope.
inline constexpr std::size_t kReservedMessageBytes = 2 * 1024 * 1024 + 64 * 1024;

inline Error closed_error() { return Error(kErrWsPeerGone, std::string(kClosedText)); }

// The error of a failed read or write, marked when it only means that the peer went away.
inline Error io_error(error_code ec) {
  const bool gone = ec == websocket::error::closed || ec == asio::error::eof ||
                    ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
                    ec == asio::error::not_connected || ec == asio::error::broken_pipe;
  return gone ? Error(kErrWsPeerGone, ec.message()) : Error(ec.message());
}

// Runs the network side of one connection on its own thread. Public operations post work to
// that thread and wait for it, so the Beast stream is only touched there.
class IoThread {
 public:
  IoThread() : guard_(asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~IoThread() { join(); }
  void join() {
    if (thread_.joinable()) {
      guard_.reset();
      thread_.join();
    }
  }
  asio::io_context& ioc() { return ioc_; }
  bool on_thread() { return ioc_.get_executor().running_in_this_thread(); }

  template <class F>
  auto run(F&& f) -> decltype(f()) {
    using R = decltype(f());
    if (on_thread()) return f();
    std::promise<R> p;
    auto fut = p.get_future();
    asio::post(ioc_, [&] {
      if constexpr (std::is_void_v<R>) {
        f();
        p.set_value();
      } else {
        p.set_value(f());
      }
    });
    return fut.get();
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;

template <class Ws>
class WsConn final : public WsConnection {
 public:
  template <class... Args>
  explicit WsConn(Args&&... args)
      : ws_(io_.ioc(), std::forward<Args>(args)...), timer_(io_.ioc()), write_timer_(io_.ioc()) {
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kWriteBufferBytes);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong && pong_handler_) pong_handler_(std::string_view(payload));
      if (kind == websocket::frame_type::ping && ping_handler_) ping_handler_(std::string_view(payload));
    });
  }

  ~WsConn() override {
    (void)close();
    io_.join();
  }

  IoThread& io() { return io_; }
  Ws& ws() { return ws_; }

  // Before the first read: from then on messages are read on while the caller handles the ones
  // before, until `bytes` of them wait (0: each read waits for its own message). Meant for
  // streams of many small messages, where handing every read to the connection's thread and
  // back would cost more than handling the message.
  void set_read_ahead(std::size_t bytes) { read_ahead_bytes_ = bytes; }

  Result<WsMessage> read_message() override {
    if (closed_.load()) return fail(closed_error());
    if (read_ahead_bytes_ > 0) return read_queued();
    auto p = std::make_shared<std::promise<Result<WsMessage>>>();
    auto fut = p->get_future();
    asio::post(io_.ioc(), [this, p] {
      if (timed_out_) {
        p->set_value(fail("i/o timeout"));
        return;
      }
      waiting_ = p;
      prepare_read();
      ws_.async_read(*buffer_, [this, p](error_code ec, std::size_t) {
        // After a deadline the caller has had its answer; the read only ran on so that the
        // stream stays fit for writing (a close frame may still follow).
        if (waiting_ != p) return;
        waiting_.reset();
        p->set_value(read_result(ec));
      });
    });
    return fut.get();
  }

  Status write_message(int type, std::string_view data) override {
    if (closed_.load()) return fail(closed_error());
    std::lock_guard lock(write_mu_);
    std::promise<Status> p;
    auto fut = p.get_future();
    asio::post(io_.ioc(), [this, &p, type, data] {
      auto done = [this, &p](error_code ec, std::size_t = 0) {
        write_timer_.cancel();
        if (!ec) p.set_value({});
        else if (write_timed_out_) p.set_value(fail("i/o timeout"));
        else if (closed_.load()) p.set_value(fail(closed_error()));
        else p.set_value(fail(io_error(ec)));
      };
      arm_write_timer();
      switch (type) {
        case kWsText:
        case kWsBinary:
          ws_.binary(type == kWsBinary);
          ws_.async_write(asio::buffer(data.data(), data.size()), done);
          break;
        case kWsPing:
          ping_payload_ = websocket::ping_data(data.data(), std::min<std::size_t>(data.size(), 125));
          ws_.async_ping(ping_payload_, [done](error_code ec) { done(ec); });
          break;
        case kWsPong:
          ping_payload_ = websocket::ping_data(data.data(), std::min<std::size_t>(data.size(), 125));
          ws_.async_pong(ping_payload_, [done](error_code ec) { done(ec); });
          break;
        default:
          write_timer_.cancel();
          p.set_value(fail(fmt::format("websocket: unsupported message type {}", type)));
      }
    });
    return fut.get();
  }

  // Not waited for: a reader that sets its deadline before every message would otherwise hand
  // each one to the connection's thread and back once more. The read that follows is posted
  // after it, so it runs under the new deadline all the same.
  Status set_read_deadline(std::chrono::steady_clock::time_point deadline) override {
    asio::post(io_.ioc(), [this, deadline] {
      if (closed_.load() || timed_out_) return;
      timer_.expires_at(deadline);
      timer_.async_wait([this](error_code ec) {
        if (ec) return;
        // Reads fail from now on; writes still work, so the connection can still be closed
        // with a reason.
        timed_out_ = true;
        if (auto p = std::exchange(waiting_, nullptr)) p->set_value(fail("i/o timeout"));
        {
          std::lock_guard lock(ahead_mu_);
          ahead_timed_out_ = true;
        }
        ahead_ready_.notify_all();
      });
    });
    return {};
  }

  void set_write_timeout(std::chrono::milliseconds limit) override {
    io_.run([this, limit] { write_timeout_ = limit; });
  }

  void set_pong_handler(std::function<void(std::string_view)> handler) override {
    io_.run([this, &handler] { pong_handler_ = std::move(handler); });
  }

  void set_ping_handler(std::function<void(std::string_view)> handler) override {
    io_.run([this, &handler] { ping_handler_ = std::move(handler); });
  }

  void cancel_read() override {
    io_.run([this] {
      error_code ec;
      beast::get_lowest_layer(ws_).socket().cancel(ec);
    });
  }

  Status write_close(int code, std::string_view reason, std::chrono::milliseconds limit) override {
    if (closed_.load()) return fail(closed_error());
    std::lock_guard lock(write_mu_);
    // A close frame carries at most 123 bytes of reason; a cut never splits a UTF-8 sequence.
    std::size_t n = std::min<std::size_t>(reason.size(), 123);
    if (n < reason.size())
      while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
    websocket::close_reason why(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), n));
    std::promise<Status> p;
    auto fut = p.get_future();
    asio::post(io_.ioc(), [this, &p, why, limit] {
      websocket::stream_base::timeout t;
      ws_.get_option(t);
      t.handshake_timeout = limit;
      ws_.set_option(t);
      ws_.async_close(why, [this, &p](error_code ec) {
        if (!ec || ec == websocket::error::closed || ec == asio::error::eof) p.set_value({});
        else if (closed_.load()) p.set_value(fail(closed_error()));
        else p.set_value(fail(io_error(ec)));
      });
    });
    auto st = fut.get();
    (void)close();
    return st;
  }

  Status close() override {
    if (closed_.exchange(true)) return {};
    { std::lock_guard lock(ahead_mu_); }  // a reader between its check and its wait sees the close
    ahead_ready_.notify_all();
    return io_.run([this]() -> Status {
      timer_.cancel();
      write_timer_.cancel();
      return shut_socket();
    });
  }

 private:
  // On the io thread: the message is read straight into the string handed out, with room for
  // one as large as the last (up to a block request), so a block is neither copied out of a
  // buffer nor grown into place.
  void prepare_read() {
    reading_.clear();
    ReserveMessage(reading_, std::min(last_size_, kReservedMessageBytes));
    buffer_.emplace(reading_);
  }

  // On the io thread, when a read has ended.
  Result<WsMessage> read_result(error_code ec) {
    if (ec) {
      if (closed_.load()) return fail(closed_error());
      if (ec == websocket::error::closed)
        return fail(Error(kErrWsPeerGone, fmt::format("websocket: close {} {}", ws_.reason().code,
                                                      std::string(ws_.reason().reason.data(),
                                                                  ws_.reason().reason.size()))));
      return fail(io_error(ec));
    }
    WsMessage m;
    m.type = ws_.got_binary() ? kWsBinary : kWsText;
    last_size_ = reading_.size();
    m.data = std::move(reading_);
    return m;
  }

  // A read with read-ahead on: the next message that the connection's thread has read, waiting
  // for one when none has come yet. That thread stops after a failure, which the caller gets in
  // its turn (the next read starts over), and pauses while the queue is full.
  Result<WsMessage> read_queued() {
    std::unique_lock lock(ahead_mu_);
    if (!ahead_reading_ && ahead_.empty()) start_read_ahead();
    ahead_ready_.wait(lock, [this] { return !ahead_.empty() || closed_.load() || ahead_timed_out_; });
    if (closed_.load()) return fail(closed_error());
    if (ahead_timed_out_) return fail("i/o timeout");
    Result<WsMessage> m = std::move(ahead_.front());
    ahead_.pop_front();
    if (m) ahead_bytes_ -= m->data.size();
    const bool paused = !ahead_reading_ && (ahead_.empty() ? m.has_value() : ahead_.back().has_value());
    if (paused) start_read_ahead();
    return m;
  }

  // With ahead_mu_ held.
  void start_read_ahead() {
    ahead_reading_ = true;
    asio::post(io_.ioc(), [this] { read_ahead(); });
  }

  // On the io thread: reads one message into the queue and goes on while there is room.
  void read_ahead() {
    prepare_read();
    ws_.async_read(*buffer_, [this](error_code ec, std::size_t) {
      Result<WsMessage> m = read_result(ec);
      bool more = false;
      {
        std::lock_guard lock(ahead_mu_);
        if (m) ahead_bytes_ += m->data.size();
        more = m.has_value() && ahead_bytes_ < read_ahead_bytes_ && !closed_.load() && !ahead_timed_out_;
        ahead_.push_back(std::move(m));
        ahead_reading_ = more;
      }
      ahead_ready_.notify_one();
      if (more) read_ahead();
    });
  }

  // On the io thread, beside a write: a write still going when the timer fires is cut off with
  // the network connection, since half a frame leaves nothing fit to write after it.
  void arm_write_timer() {
    if (write_timeout_.count() <= 0) return;
    write_timer_.expires_after(write_timeout_);
    write_timer_.async_wait([this](error_code ec) {
      if (ec) return;
      write_timed_out_ = true;
      if (!closed_.exchange(true)) {
        timer_.cancel();
        (void)shut_socket();
      }
    });
  }

  Status shut_socket() {
    auto& sock = beast::get_lowest_layer(ws_).socket();
    error_code ec;
    if (!sock.is_open()) return {};
    sock.shutdown(tcp::socket::shutdown_both, ec);
    ec.clear();
    sock.close(ec);
    if (ec) return fail(ec.message());
    return {};
  }

  IoThread io_;
  Ws ws_;
  asio::steady_timer timer_;
  asio::steady_timer write_timer_;
  std::chrono::milliseconds write_timeout_{0};  // io thread only
  bool write_timed_out_ = false;                 // io thread only
  std::string reading_;                                         // io thread only
  std::optional<MessageBuffer> buffer_;                         // io thread only: reads into reading_
  std::size_t last_size_ = 0;                                   // io thread only
  websocket::ping_data ping_payload_;
  std::function<void(std::string_view)> pong_handler_;
  std::function<void(std::string_view)> ping_handler_;
  std::mutex write_mu_;
  std::atomic<bool> closed_{false};
  bool timed_out_ = false;  // io thread only
  std::shared_ptr<std::promise<Result<WsMessage>>> waiting_;  // io thread only: the read's caller
  std::size_t read_ahead_bytes_ = 0;                          // set before the first read
  std::mutex ahead_mu_;                                       // guards the ahead_ fields below
  std::condition_variable ahead_ready_;
  std::deque<Result<WsMessage>> ahead_;  // read, not yet taken; a failure is the last
  std::size_t ahead_bytes_ = 0;
  bool ahead_reading_ = false;  // the io thread reads or is about to
  bool ahead_timed_out_ = false;
};

// The plain connection's code is made once, in websocket_server.cpp, for the client and the server.
extern template class WsConn<PlainWs>;

// Runs an opening coroutine on the connection's thread and waits for its outcome.
template <class Conn, class F>
Status run_opening(Conn& conn, F make) {
  std::promise<Status> p;
  auto fut = p.get_future();
  asio::co_spawn(conn.io().ioc(), make(), [&p](std::exception_ptr e, Status s) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        p.set_value(fail(ex.what()));
      }
      return;
    }
    p.set_value(std::move(s));
  });
  return fut.get();
}

}  // namespace zx::net::wsdetail
