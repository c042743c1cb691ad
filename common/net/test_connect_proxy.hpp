/*
 * Accepts connections on a thread of its own and handles each to its end before taking the next. A
 * request head is recorded and counted first; then the connection hangs, is refused, or is joined
 * to the loopback port named in the request, with bytes copied both ways. The destructor sets
 * stop_ and joins the thread. The head text is guarded by a mutex, while the counter and the flag
 * are atomics, so tests can read results while the proxy runs.
 */
#pragma once

// A minimal HTTP CONNECT proxy on a loopback port for tests: one tunnel at a time, recording the
// request heads it saw; it can refuse every tunnel with 407, or take each request and never
// answer, as a proxy that hangs does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace zx::net::testing {

class ConnectProxy {
 public:
  explicit ConnectProxy(bool refuse, bool hang = false) : refuse_(refuse), hang_(hang) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The address was bound with port 0, so the kernel chose a free port, which is learned here
    // before the thread starts.
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { run(); });
  }
  ~ConnectProxy() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int tunnels() const { return tunnels_.load(); }
  std::string seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      tunnel(c);
      ::close(c);
    }
  }
  void tunnel(int c) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) head += ch;
    {
      std::lock_guard l(mu_);
      seen_ += head;
    }
    // Counts requests, including those refused or left hanging.
    ++tunnels_;
    if (hang_) {
      while (!stop_) ::poll(nullptr, 0, 20);
      return;
    }
    if (refuse_) {
      std::string r = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(c, r.data(), r.size());
      return;
    }
    auto authority = head.substr(8, head.find(' ', 8) - 8);
    int port = std::atoi(authority.substr(authority.rfind(':') + 1).c_str());
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      return;
    }
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!::write(c, ok.data(), ok.size());
    char buf[4096];
    while (!stop_) {
      pollfd ps[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
      if (::poll(ps, 2, 50) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        if (!(ps[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto n = ::read(ps[i].fd, buf, sizeof buf);
        if (n <= 0) done = true;
        else (void)!::write(i == 0 ? up : c, buf, static_cast<size_t>(n));
      }
      if (done) break;
    }
    ::close(up);
  }

  bool refuse_;
  bool hang_;
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> tunnels_{0};
  std::thread thread_;
  std::mutex mu_;
  std::string seen_;
};

}  // namespace zx::net::testing
