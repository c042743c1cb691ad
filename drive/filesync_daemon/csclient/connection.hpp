#pragma once

// One WebSocket connection to the collection server, safe for several writers and one reader.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/csclient/config.hpp"

namespace zx::net {
class WsConnection;
}

namespace zx::csclient {

struct WsRead {
  int type = 0;
  std::string data;
};

class connectionI {
 public:
  virtual ~connectionI() = default;
  virtual Status Close(const std::string& trace) = 0;
  virtual Result<WsRead> ReadMessage() = 0;
  virtual Status SetReadDeadline(Clock::time_point t) = 0;
  virtual Status WriteMessage(int type, std::string_view data) = 0;
  // Hands a message over without waiting for it to go out; `done` gets the outcome on the
  // connection's thread and must not block. The bytes stay as they are while `keep` is held,
  // which the connection does until `done` has run. Messages go out in the order handed over,
  // with WriteMessage's.
  virtual void WriteAsync(int type, std::string_view data, std::shared_ptr<const void> keep,
                          std::function<void(Status)> done) = 0;
  // Reads until the first failure, which is returned: beforeRead runs before every read, each
  // with every message read, and a failure of each ends the reading. Here on the calling thread;
  // a connection may run both on a thread of its own, where neither may block.
  virtual Error ReadEach(const std::function<void()>& beforeRead, const std::function<Status(WsRead)>& each);
};

class connecterI {
 public:
  virtual ~connecterI() = default;
  virtual Result<std::shared_ptr<connectionI>> connect() = 0;
};

class connection;
Result<std::shared_ptr<connection>> newConnection(const std::string& url, const csConfigI& config,
                                                  const std::string& userID, Clock& clock,
                                                  Clock::duration readDeadline);

class connection final : public connectionI {
 public:
  connection(std::unique_ptr<net::WsConnection> conn, std::string userID, Clock& clock);
  ~connection() override;

  Status Close(const std::string& trace) override;
  Result<WsRead> ReadMessage() override;
  Status SetReadDeadline(Clock::time_point t) override;
  Status WriteMessage(int type, std::string_view data) override;
  void WriteAsync(int type, std::string_view data, std::shared_ptr<const void> keep,
                  std::function<void(Status)> done) override;
  // On the connection's network thread: an answer goes from there straight to its waiting
  // request, without a hand-over to the reading task and another from it.
  Error ReadEach(const std::function<void()>& beforeRead, const std::function<Status(WsRead)>& each) override;
  bool isClosed() const;

 private:
  friend Result<std::shared_ptr<connection>> newConnection(const std::string&, const csConfigI&, const std::string&,
                                                           Clock&, Clock::duration);
  mutable std::mutex closedLock;
  bool closed = false;
  std::unique_ptr<net::WsConnection> conn;
  std::mutex writeLock;
  std::string userID;
  Clock* clock_;
};

// How long a connection may stay silent: the read deadline set before each read and on each pong.
inline constexpr std::chrono::seconds kReadDeadline{360};

// Dials (proxies in order, then direct) and installs the pong handler that pushes the read
// deadline out by `readDeadline`.
Result<std::shared_ptr<connection>> newConnection(const std::string& url, const csConfigI& config,
                                                  const std::string& userID, Clock& clock = Clock::system(),
                                                  Clock::duration readDeadline = kReadDeadline);

// The extra roots to trust: the patched certificate bundle that the crypto service names.
Result<std::string> populateCertInTLSConfig(const csConfigI& config, const std::string& userID);

class connecter final : public connecterI {
 public:
  connecter(std::string url, const csConfigI& config, std::string userID, Clock& clock,
            Clock::duration readDeadline)
      : url(std::move(url)), config(config), userID(std::move(userID)), clock_(clock), readDeadline_(readDeadline) {}
  Result<std::shared_ptr<connectionI>> connect() override;

  std::string url;
  const csConfigI& config;
  std::string userID;

 private:
  Clock& clock_;
  Clock::duration readDeadline_;
};

// Forgets a patched bundle loaded by an earlier dial (the dial settings are process-wide).
void resetDialerForTest();

}  // namespace zx::csclient
