#pragma once

// For the daemon's tests of hostile callers: requests written byte for byte on plain sockets,
// answers read with a deadline (a hung daemon fails the test instead of stalling it), and the
// process's own resident memory and thread count.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace zx::daemon::testing {

// A connected socket, or -1.
inline int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads what arrives until `done` holds of it, the peer closes or the deadline passes.
template <class Done>
std::string readUntil(int fd, std::chrono::steady_clock::time_point deadline, Done done) {
  std::string got;
  while (!done(got)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// The status of the answer's first line, or 0 when there is none.
inline int statusOf(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.") || answer.size() < 12) return 0;
  return std::stoi(std::string(answer.substr(9, 3)));
}

// One request on a connection of its own; the whole answer (the request should ask for the
// connection to close), or what came before the deadline.
inline std::string exchange(std::uint16_t port, std::string_view request,
                            std::chrono::milliseconds within = std::chrono::seconds(60)) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  std::string answer;
  if (sendAll(fd, request))
    answer = readUntil(fd, std::chrono::steady_clock::now() + within, [](const std::string&) { return false; });
  ::close(fd);
  return answer;
}

inline std::size_t residentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

inline std::size_t threadCount() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace zx::daemon::testing
