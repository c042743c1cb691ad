#pragma once

// Inside common/net only: one WebSocket connection, shared by the client (websocket_client.cpp,
// websocket_tls.cpp) and the server (websocket_server.cpp). A client's connection runs its
// network work on a thread of its own, a server's connections share the server's few threads.
// It pulls in Boost.Beast, so keep it out of every header outside common/net.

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
#include <vector>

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

// One thread that runs network work: a client's connection has one of its own, a server runs
// all its connections on a few. Work handed to it after it ended runs at once on the caller's
// thread, one caller at a time: by then every connection on it is closed, so such work only
// finds out that it has nothing to do.
class IoThread {
 public:
  IoThread() : guard_(asio::make_work_guard(ioc_)), thread_([this] { serve(); }) {}
  ~IoThread() { join(); }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  // Lets the thread finish what it was given and end.
  void join() {
    if (thread_.joinable() && !on_thread()) {
      guard_.reset();
      thread_.join();
    }
  }
  asio::io_context& ioc() { return ioc_; }
  bool on_thread() { return ioc_.get_executor().running_in_this_thread(); }

  // Queues f on the thread.
  template <class F>
  void post(F&& f) {
    std::unique_lock lock(mu_);
    if (ended_) {
      f();
      return;
    }
    asio::post(ioc_, std::forward<F>(f));
  }

  // Runs f on the thread and waits for it.
  template <class F>
  auto run(F&& f) -> decltype(f()) {
    using R = decltype(f());
    if (on_thread()) return f();
    std::promise<R> p;
    auto fut = p.get_future();
    {
      std::unique_lock lock(mu_);
      if (ended_) return f();
      asio::post(ioc_, [&] {
        if constexpr (std::is_void_v<R>) {
          f();
          p.set_value();
        } else {
          p.set_value(f());
        }
      });
    }
    return fut.get();
  }

 private:
  void serve() {
    ioc_.run();
    std::lock_guard lock(mu_);
    ended_ = true;
    // What was handed over while the loop ran out of work.
    ioc_.restart();
    ioc_.poll();
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::mutex mu_;
  bool ended_ = false;
  std::thread thread_;
};

using PlainWs = websocket::stream<beast::tcp_stream>;

// The connection itself. Its asynchronous steps hold it alive until they end, so the handle that
// its users hold (WsConn below) can close it from any thread at any time.
template <class Ws>
class WsCore final : public WsConnection, public std::enable_shared_from_this<WsCore<Ws>> {
 public:
  template <class... Args>
  explicit WsCore(std::shared_ptr<IoThread> io, Args&&... args)
      : io_(std::move(io)), ws_(std::forward<Args>(args)...), timer_(io_->ioc()), write_timer_(io_->ioc()) {
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kWriteBufferBytes);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong && pong_handler_) pong_handler_(std::string_view(payload));
      if (kind == websocket::frame_type::ping && ping_handler_) ping_handler_(std::string_view(payload));
    });
  }

  IoThread& io() { return *io_; }
  Ws& ws() { return ws_; }

  // Before the first read: from then on messages are read on while the caller handles the ones
  // before, until `bytes` of them wait (0: each read waits for its own message). Meant for
  // streams of many small messages, where handing every read to the connection's thread and
  // back would cost more than handling the message.
  void set_read_ahead(std::size_t bytes) { read_ahead_bytes_ = bytes; }

  // Held until the network connection closes: a server counts its open connections by it.
  void set_slot(std::shared_ptr<void> slot) { slot_ = std::move(slot); }

  Result<WsMessage> read_message() override {
    if (closed_.load()) return fail(closed_error());
    if (read_ahead_bytes_ > 0) return read_queued();
    auto p = std::make_shared<std::promise<Result<WsMessage>>>();
    auto fut = p->get_future();
    io_->post([this, self = this->shared_from_this(), p] {
      if (closed_.load()) {
        p->set_value(fail(closed_error()));
        return;
      }
      if (timed_out_) {
        p->set_value(fail("i/o timeout"));
        return;
      }
      waiting_ = p;
      prepare_read();
      ws_.async_read(*buffer_, [this, self, p](error_code ec, std::size_t) {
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
    std::promise<Status> p;
    auto fut = p.get_future();
    Outgoing item = outgoing(type, data);
    item.view = data;
    item.done = [&p](Status st) { p.set_value(std::move(st)); };
    hand_over(std::move(item));
    return fut.get();
  }

  void write_async(int type, std::string data, std::function<void(Status)> done) override {
    Outgoing item = outgoing(type, data);
    item.owned = std::move(data);
    item.owns = true;
    item.done = std::move(done);
    hand_over(std::move(item));
  }

  void write_async(int type, std::string_view data, std::shared_ptr<const void> keep,
                   std::function<void(Status)> done) override {
    Outgoing item = outgoing(type, data);
    item.view = data;
    item.keep = std::move(keep);
    item.done = std::move(done);
    hand_over(std::move(item));
  }

  void drain(std::function<void(const Error&)> ended) override {
    io_->post([this, self = this->shared_from_this(), ended = std::move(ended)]() mutable {
      drained_ = std::move(ended);
      scratch_.resize(kDrainBytes);
      drain_some();
    });
  }

  void read_each(std::function<bool(WsMessage)> each, std::function<void(const Error&)> ended) override {
    io_->post([this, self = this->shared_from_this(), each = std::move(each), ended = std::move(ended)]() mutable {
      each_ = std::move(each);
      each_ended_ = std::move(ended);
      read_next_each();
    });
  }

  // Not waited for: a reader that sets its deadline before every message would otherwise hand
  // each one to the connection's thread and back once more. The read that follows is posted
  // after it, so it runs under the new deadline all the same.
  Status set_read_deadline(std::chrono::steady_clock::time_point deadline) override {
    io_->post([this, self = this->shared_from_this(), deadline] {
      if (closed_.load() || timed_out_) return;
      timer_.expires_at(deadline);
      timer_.async_wait([this, self](error_code ec) {
        if (ec) return;
        // Reads fail from now on; writes still work, so the connection can still be closed
        // with a reason.
        timed_out_ = true;
        if (auto p = std::exchange(waiting_, nullptr)) p->set_value(fail("i/o timeout"));
        end_each(Error("i/o timeout"));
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
    io_->run([this, limit] { write_timeout_ = limit; });
  }

  void set_pong_handler(std::function<void(std::string_view)> handler) override {
    io_->run([this, &handler] { pong_handler_ = std::move(handler); });
  }

  void set_ping_handler(std::function<void(std::string_view)> handler) override {
    io_->run([this, &handler] { ping_handler_ = std::move(handler); });
  }

  void cancel_read() override {
    io_->run([this] {
      error_code ec;
      beast::get_lowest_layer(ws_).socket().cancel(ec);
    });
  }

  Status write_close(int code, std::string_view reason, std::chrono::milliseconds limit) override {
    if (closed_.load()) return fail(closed_error());
    // A close frame carries at most 123 bytes of reason; a cut never splits a UTF-8 sequence.
    std::size_t n = std::min<std::size_t>(reason.size(), 123);
    if (n < reason.size())
      while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
    std::promise<Status> p;
    auto fut = p.get_future();
    Outgoing item;
    item.type = kCloseFrame;
    item.why = websocket::close_reason(static_cast<websocket::close_code>(code), beast::string_view(reason.data(), n));
    item.close_wait = limit;
    item.done = [&p](Status st) { p.set_value(std::move(st)); };
    hand_over(std::move(item));
    auto st = fut.get();
    (void)close();
    return st;
  }

  Status close() override {
    if (closed_.exchange(true)) return {};
    { std::lock_guard lock(ahead_mu_); }  // a reader between its check and its wait sees the close
    ahead_ready_.notify_all();
    return io_->run([this]() -> Status {
      timer_.cancel();
      write_timer_.cancel();
      return shut_socket();
    });
  }

 private:
  static constexpr int kCloseFrame = 8;  // the opcode, for the write queue
  // What a drained connection reads into and drops.
  static constexpr std::size_t kDrainBytes = 16 * 1024;

  // One write waiting its turn. Writes go out one at a time, in the order they were handed over.
  struct Outgoing {
    int type = 0;
    std::string_view view;  // the caller's bytes, which it keeps while it waits or holds `keep`
    std::shared_ptr<const void> keep;
    std::string owned;      // the bytes, when the caller does not wait
    bool owns = false;
    websocket::ping_data control;
    websocket::close_reason why;
    std::chrono::milliseconds close_wait{0};
    std::function<void(Status)> done;
  };

  static websocket::ping_data control_payload(std::string_view data) {
    return websocket::ping_data(data.data(), std::min<std::size_t>(data.size(), 125));
  }

  // A write of `type`; a ping's or pong's payload is taken from `data` here.
  static Outgoing outgoing(int type, std::string_view data) {
    Outgoing item;
    item.type = type;
    if (type == kWsPing || type == kWsPong) item.control = control_payload(data);
    return item;
  }

  void hand_over(Outgoing item) {
    io_->post([this, self = this->shared_from_this(), item = std::move(item)]() mutable { enqueue(std::move(item)); });
  }

  // On the io thread.
  void enqueue(Outgoing item) {
    out_.push_back(std::move(item));
    start_write();
  }

  // On the io thread: the next write, unless one is going. Once the connection is closed the
  // waiting writes fail.
  void start_write() {
    if (writing_ || out_.empty()) return;
    if (closed_.load()) {
      auto failed = std::move(out_);
      out_.clear();
      for (auto& item : failed) item.done(fail(closed_error()));
      return;
    }
    writing_ = true;
    Outgoing& item = out_.front();
    arm_write_timer();
    auto done = [this, self = this->shared_from_this()](error_code ec, std::size_t = 0) { end_write(ec); };
    switch (item.type) {
      case kWsText:
      case kWsBinary: {
        const std::string_view bytes = item.owns ? std::string_view(item.owned) : item.view;
        ws_.binary(item.type == kWsBinary);
        ws_.async_write(asio::buffer(bytes.data(), bytes.size()), done);
        break;
      }
      case kWsPing:
        ws_.async_ping(item.control, [done](error_code ec) { done(ec); });
        break;
      case kWsPong:
        ws_.async_pong(item.control, [done](error_code ec) { done(ec); });
        break;
      case kCloseFrame: {
        websocket::stream_base::timeout t;
        ws_.get_option(t);
        t.handshake_timeout = item.close_wait;
        ws_.set_option(t);
        ws_.async_close(item.why, [done](error_code ec) { done(ec); });
        break;
      }
      default: {
        write_timer_.cancel();
        writing_ = false;
        Outgoing refused = std::move(out_.front());
        out_.pop_front();
        refused.done(fail(fmt::format("websocket: unsupported message type {}", refused.type)));
        start_write();
      }
    }
  }

  // On the io thread, when the write at the front has ended.
  void end_write(error_code ec) {
    write_timer_.cancel();
    Outgoing item = std::move(out_.front());
    out_.pop_front();
    writing_ = false;
    const bool ok = !ec || (item.type == kCloseFrame && (ec == websocket::error::closed || ec == asio::error::eof));
    if (ok) item.done({});
    else if (write_timed_out_) item.done(fail("i/o timeout"));
    else if (closed_.load()) item.done(fail(closed_error()));
    else item.done(fail(io_error(ec)));
    start_write();
  }

  // On the io thread: the message is read straight into the string handed out, with room for
  // one as large as the last (up to a block request), so a block is neither copied out of a
  // buffer nor grown into place.
  void prepare_read() {
    reading_.clear();
    ReserveMessage(reading_, std::min(last_size_, kReservedMessageBytes));
    buffer_.emplace(reading_);
  }

  // On the io thread, when a read has failed.
  Error read_error(error_code ec) {
    if (closed_.load()) return closed_error();
    if (ec == websocket::error::closed)
      return Error(kErrWsPeerGone, fmt::format("websocket: close {} {}", ws_.reason().code,
                                               std::string(ws_.reason().reason.data(), ws_.reason().reason.size())));
    return io_error(ec);
  }

  // On the io thread, when a read has ended.
  Result<WsMessage> read_result(error_code ec) {
    if (ec) return fail(read_error(ec));
    WsMessage m;
    m.type = ws_.got_binary() ? kWsBinary : kWsText;
    last_size_ = reading_.size();
    m.data = std::move(reading_);
    return m;
  }

  // On the io thread: reads on and drops what it read, until the reading fails.
  void drain_some() {
    if (closed_.load()) {
      end_drain(closed_error());
      return;
    }
    ws_.async_read_some(asio::buffer(scratch_), [this, self = this->shared_from_this()](error_code ec, std::size_t) {
      if (!ec) {
        drain_some();
        return;
      }
      end_drain(read_error(ec));
    });
  }

  void end_drain(const Error& err) {
    if (auto ended = std::exchange(drained_, nullptr)) ended(err);
  }

  // On the io thread: the next read of read_each. A read that a deadline has already ended
  // still runs on, as for read_message, but its message goes nowhere.
  void read_next_each() {
    if (!each_) return;
    if (closed_.load()) {
      end_each(closed_error());
      return;
    }
    if (timed_out_) {
      end_each(Error("i/o timeout"));
      return;
    }
    prepare_read();
    ws_.async_read(*buffer_, [this, self = this->shared_from_this()](error_code ec, std::size_t) {
      if (!each_) return;
      auto m = read_result(ec);
      if (!m) {
        end_each(m.error());
        return;
      }
      if (!each_(std::move(*m))) {
        end_each(Error("the reader stopped reading"));
        return;
      }
      read_next_each();
    });
  }

  // On the io thread.
  void end_each(const Error& why) {
    if (!each_) return;
    each_ = nullptr;
    if (auto ended = std::exchange(each_ended_, nullptr)) ended(why);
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
    io_->post([this, self = this->shared_from_this()] { read_ahead(); });
  }

  // On the io thread: reads one message into the queue and goes on while there is room.
  void read_ahead() {
    prepare_read();
    ws_.async_read(*buffer_, [this, self = this->shared_from_this()](error_code ec, std::size_t) {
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
    write_timer_.async_wait([this, self = this->shared_from_this()](error_code ec) {
      if (ec) return;
      write_timed_out_ = true;
      if (!closed_.exchange(true)) {
        timer_.cancel();
        (void)shut_socket();
      }
    });
  }

  Status shut_socket() {
    slot_.reset();
    auto& sock = beast::get_lowest_layer(ws_).socket();
    error_code ec;
    if (!sock.is_open()) return {};
    sock.shutdown(tcp::socket::shutdown_both, ec);
    ec.clear();
    sock.close(ec);
    if (ec) return fail(ec.message());
    return {};
  }

  std::shared_ptr<IoThread> io_;  // first: the stream and the timers below live on it
  Ws ws_;
  asio::steady_timer timer_;
  asio::steady_timer write_timer_;
  std::shared_ptr<void> slot_;                   // io thread only, once the connection is served
  std::chrono::milliseconds write_timeout_{0};  // io thread only
  bool write_timed_out_ = false;                 // io thread only
  std::deque<Outgoing> out_;                     // io thread only: the writes, the first one going
  bool writing_ = false;                         // io thread only
  std::string reading_;                                         // io thread only
  std::optional<MessageBuffer> buffer_;                         // io thread only: reads into reading_
  std::size_t last_size_ = 0;                                   // io thread only
  std::vector<char> scratch_;                                   // io thread only: what a drain reads
  std::function<void(const Error&)> drained_;                   // io thread only
  std::function<bool(WsMessage)> each_;                         // io thread only: read_each's reader
  std::function<void(const Error&)> each_ended_;                // io thread only
  std::function<void(std::string_view)> pong_handler_;
  std::function<void(std::string_view)> ping_handler_;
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

// What the users of a connection hold: letting go of it closes the connection, and a client's
// handle ends the connection's own thread as well.
template <class Ws>
class WsConn final : public WsConnection {
 public:
  // A client's connection, on a thread of its own; the arguments are the stream's after its
  // I/O context.
  template <class... Args>
  explicit WsConn(Args&&... args)
      : io_(std::make_shared<IoThread>()),
        core_(std::make_shared<WsCore<Ws>>(io_, io_->ioc(), std::forward<Args>(args)...)),
        own_thread_(true) {}

  // One of a server's connections, on the server's thread `io` that `socket` belongs to.
  struct Served {};
  WsConn(Served, std::shared_ptr<IoThread> io, tcp::socket socket)
      : io_(std::move(io)), core_(std::make_shared<WsCore<Ws>>(io_, std::move(socket))), own_thread_(false) {}

  ~WsConn() override {
    (void)core_->close();
    if (own_thread_) io_->join();
  }
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  IoThread& io() { return *io_; }
  Ws& ws() { return core_->ws(); }
  WsCore<Ws>& core() { return *core_; }
  void set_read_ahead(std::size_t bytes) { core_->set_read_ahead(bytes); }

  Result<WsMessage> read_message() override { return core_->read_message(); }
  Status write_message(int type, std::string_view data) override { return core_->write_message(type, data); }
  void write_async(int type, std::string data, std::function<void(Status)> done) override {
    core_->write_async(type, std::move(data), std::move(done));
  }
  void write_async(int type, std::string_view data, std::shared_ptr<const void> keep,
                   std::function<void(Status)> done) override {
    core_->write_async(type, data, std::move(keep), std::move(done));
  }
  void drain(std::function<void(const Error&)> ended) override { core_->drain(std::move(ended)); }
  void read_each(std::function<bool(WsMessage)> each, std::function<void(const Error&)> ended) override {
    core_->read_each(std::move(each), std::move(ended));
  }
  Status set_read_deadline(std::chrono::steady_clock::time_point deadline) override {
    return core_->set_read_deadline(deadline);
  }
  void set_pong_handler(std::function<void(std::string_view)> handler) override {
    core_->set_pong_handler(std::move(handler));
  }
  void set_ping_handler(std::function<void(std::string_view)> handler) override {
    core_->set_ping_handler(std::move(handler));
  }
  void cancel_read() override { core_->cancel_read(); }
  void set_write_timeout(std::chrono::milliseconds limit) override { core_->set_write_timeout(limit); }
  Status write_close(int code, std::string_view reason, std::chrono::milliseconds limit) override {
    return core_->write_close(code, reason, limit);
  }
  Status close() override { return core_->close(); }

 private:
  std::shared_ptr<IoThread> io_;
  std::shared_ptr<WsCore<Ws>> core_;  // after io_: released before a client's thread object
  bool own_thread_;
};

// The plain connection's code is made once, in websocket_server.cpp, for the client and the server.
extern template class WsCore<PlainWs>;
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
