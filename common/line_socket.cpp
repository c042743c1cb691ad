/*
 * Exchanges single lines of text over a Unix stream socket. The server accepts on one thread and
 * gives each peer of the same user a detached thread, which answers requests in turn until the
 * stream ends; the handler may send told lines ahead of its answer and can run on several of these
 * threads at once. Call is the client side: it sends one request, passes on the told lines and
 * returns the answer. Connections share just the handler and the size limit, which they keep alive
 * themselves, since they may outlast the server.
 */
#include "common/line_socket.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace zx::line_socket {
namespace {

// The first byte of each line from the server says what it is, so that an answer is never taken
// for a told line whatever its text.
constexpr char kToldLine = '+', kAnswerLine = '=';

Status WriteLine(int fd, std::string line) {
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    // One send may take only part of the line, so the loop goes on from done. MSG_NOSIGNAL turns a
    // vanished peer into an error instead of a SIGPIPE, which by default ends the process.
    auto n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fmt::format("line socket: {}", std::strerror(errno)));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The next line; none at the end of the stream or past the size limit.
std::optional<std::string> ReadLine(int fd, std::string& buffer, std::size_t maxLine) {
  for (;;) {
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      if (nl > maxLine) return std::nullopt;
      std::string line = buffer.substr(0, nl);
      // What follows the newline stays for the next call, so a connection has to keep using the
      // same buffer: after "a\nb", "a" is returned and "b" waits for its end.
      buffer.erase(0, nl + 1);
      return line;
    }
    // Without this, a peer that never sends a newline could make the buffer grow without end.
    if (buffer.size() > maxLine) return std::nullopt;
    char chunk[1 << 16];
    auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

Result<sockaddr_un> AddressOf(const std::string& path) {
  sockaddr_un addr{};
  // A path as long as the array is refused too, which leaves room for the final zero byte that the
  // empty initializer put there.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return fail(fmt::format("socket path too long: {}", path));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

bool SameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // A failed lookup counts as another user.
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

struct Shared {
  Handler handler;
  std::size_t maxLine;
};

void ServeConnection(int fd, std::shared_ptr<const Shared> shared) {
  std::string buffer;
  // Holds the bare descriptor, which is closed when this function ends, so a handler must not keep
  // it for later use.
  const Tell tell = [fd](std::string_view line) { return WriteLine(fd, kToldLine + std::string(line)); };
  while (auto line = ReadLine(fd, buffer, shared->maxLine)) {
    if (!WriteLine(fd, kAnswerLine + shared->handler(*line, tell))) break;
  }
  ::close(fd);
}

}  // namespace

struct Server::State {
  std::string path;
  int listener = -1;
  int wake = -1;  // an eventfd that ends the accept loop
  ino_t inode = 0;
  dev_t device = 0;
  std::shared_ptr<const Shared> shared;
  std::thread acceptor;

  void Accept() {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the listener, so a stop wins over a connection that is waiting.
      if (fds[1].revents != 0) return;
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        return;
      }
      if (!SameUser(fd)) {
        ::close(fd);
        continue;
      }
      std::thread(ServeConnection, fd, shared).detach();
    }
  }
};

Result<std::unique_ptr<Server>> Server::Listen(std::string path, Handler handler, std::size_t maxLine) {
  auto addr = AddressOf(path);
  if (!addr) return fail(addr.error());
  auto state = std::make_unique<State>();
  state->path = std::move(path);
  state->shared = std::make_shared<const Shared>(Shared{std::move(handler), maxLine});
  state->listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  state->wake = ::eventfd(0, EFD_CLOEXEC);
  auto failed = [&](std::string_view step) {
    // Saved first, because the close calls may change errno.
    int err = errno;
    if (state->listener >= 0) ::close(state->listener);
    if (state->wake >= 0) ::close(state->wake);
    return fail(fmt::format("listen on {}: {}: {}", state->path, step, std::strerror(err)));
  };
  if (state->listener < 0 || state->wake < 0) return failed("socket");
  // A socket left by an earlier run goes; anything else at that path stays, and listening fails.
  struct stat st {};
  if (::lstat(state->path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(state->path.c_str());
  // Owner-only; a peer of another user that connects before the mode is set is turned away by
  // the credentials check all the same.
  if (::bind(state->listener, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return failed("bind");
  if (::chmod(state->path.c_str(), 0600) != 0 || ::lstat(state->path.c_str(), &st) != 0 ||
      ::listen(state->listener, 64) != 0) {
    // Builds the message before the unlink can change errno. The socket file exists since the
    // bind, so it has to be removed here.
    auto error = failed("listen");
    ::unlink(state->path.c_str());
    return error;
  }
  state->inode = st.st_ino;
  state->device = st.st_dev;
  // The state stays at its place on the heap when the unique_ptr moves into the server, so the
  // thread's pointer remains valid.
  State* raw = state.get();
  state->acceptor = std::thread([raw] { raw->Accept(); });
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(state_->wake, &one, sizeof one);
  // The descriptors may be closed only after the thread has ended, as it still polls them until
  // then.
  state_->acceptor.join();
  ::close(state_->listener);
  ::close(state_->wake);
  struct stat st {};
  // Removes the file only if it is still the one made by Listen; a socket that another server has
  // since put at this path stays.
  if (::lstat(state_->path.c_str(), &st) == 0 && st.st_ino == state_->inode && st.st_dev == state_->device) {
    ::unlink(state_->path.c_str());
  }
}

const std::string& Server::path() const { return state_->path; }

Result<std::string> Call(const std::string& path, std::string_view request, std::size_t maxLine, const Told& told) {
  auto addr = AddressOf(path);
  if (!addr) return fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("line socket: {}", std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    int err = errno;
    ::close(fd);
    Error error(fmt::format("socket {}: {}", path, std::strerror(err)));
    // No file at the path, or a socket that nobody listens on: the kind lets a caller tell this
    // from other failures.
    if (err == ENOENT || err == ECONNREFUSED) return fail(std::move(error).with_kind(kNoListener));
    return fail(std::move(error));
  }
  auto sent = WriteLine(fd, std::string(request));
  std::string buffer;
  std::optional<std::string> line;
  // The kind byte comes on top of the text's limit.
  while (sent && (line = ReadLine(fd, buffer, maxLine + 1)) && line->starts_with(kToldLine)) {
    if (told) told(line->substr(1));
  }
  ::close(fd);
  if (!sent) return fail(sent.error());
  // Reached when the stream ends early, when a line is over the limit and when its first byte is
  // neither of the two kinds.
  if (!line || !line->starts_with(kAnswerLine)) return fail(fmt::format("socket {} closed without an answer", path));
  return line->substr(1);
}

}  // namespace zx::line_socket
