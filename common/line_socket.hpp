#pragma once

// Lines of text over a Unix socket, for the stand-ins through which one program acts where
// another runs: a request is one line, its answer one line. The socket is owner-only and only
// programs of the same user are served.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::line_socket {

// No program listens at the path (no socket there, or one left by a program that has ended).
inline constexpr ErrorKind kNoListener{"no program serves the socket"};

// Sends `request` as one line and reads one line back; a line longer than `maxLine` fails.
Result<std::string> Call(const std::string& path, std::string_view request, std::size_t maxLine);

// The answer line to one request line.
using Handler = std::function<std::string(const std::string& line)>;

class Server {
 public:
  // Listens at `path`, replacing a socket that an earlier run left there; each connection is
  // served on a thread of its own, so several at once, one answer per request line.
  static Result<std::unique_ptr<Server>> Listen(std::string path, Handler handler, std::size_t maxLine);
  // Stops accepting and removes the socket, unless another server has taken its path since;
  // connections already accepted finish on their own.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& path() const;

 private:
  struct State;
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zx::line_socket
