#pragma once

// Lines of text over a Unix socket, for the stand-ins through which one program acts where
// another runs: a request is one line, its answer one line, with any lines the server tells the
// caller while it works on the answer before it. The socket is owner-only and only programs of
// the same user are served.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::line_socket {

// No program listens at the path (no socket there, or one left by a program that has ended).
inline constexpr ErrorKind kNoListener{"no program serves the socket"};

// A line told ahead of the answer, as it comes.
using Told = std::function<void(const std::string& line)>;

// Sends `request` as one line and reads its answer line, handing the lines told before it to
// `told`; a line longer than `maxLine` fails.
Result<std::string> Call(const std::string& path, std::string_view request, std::size_t maxLine,
                         const Told& told = {});

// Sends one line to the caller ahead of the answer; fails once the caller has gone.
using Tell = std::function<Status(std::string_view line)>;
// The answer line to one request line; `tell` sends lines before it.
using Handler = std::function<std::string(const std::string& line, const Tell& tell)>;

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
