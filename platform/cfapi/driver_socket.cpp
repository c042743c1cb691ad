#include "platform/cfapi/driver_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "platform/win32/error.hpp"

namespace zx::platform::cfapi::driver {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxLine = 256u << 20;  // a whole file's data travels in one line

json ToJson(const Action& a) {
  return {{"name", a.name},       {"path", a.path},     {"target", a.target},
          {"data", base64::encode(a.data)}, {"access", a.access}, {"share", a.share},
          {"id", a.id},           {"pid", a.process.pid}, {"image_path", a.process.image_path},
          {"command_line", a.process.command_line}};
}

Result<Action> ActionOf(const json& j) {
  try {
    Action a;
    a.name = j.at("name").get<std::string>();
    a.path = j.value("path", "");
    a.target = j.value("target", "");
    auto data = base64::decode(j.value("data", ""));
    if (!data) return fail(data.error());
    a.data = std::move(*data);
    a.access = j.value("access", 0u);
    a.share = j.value("share", 0u);
    a.id = j.value("id", 0);
    a.process.pid = j.value("pid", 0u);
    a.process.image_path = j.value("image_path", a.process.image_path);
    a.process.command_line = j.value("command_line", a.process.command_line);
    return a;
  } catch (const json::exception& e) {
    return fail(fmt::format("bad action: {}", e.what()));
  }
}

json ToJson(const Reply& r) {
  return {{"hr", r.hr}, {"data", base64::encode(r.data)}, {"names", r.names}, {"path", r.path}, {"id", r.id}};
}

Result<Reply> ReplyOf(const std::string& line) {
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail("bad reply from the driver");
  try {
    Reply r;
    r.hr = j.at("hr").get<HRESULT>();
    auto data = base64::decode(j.value("data", ""));
    if (!data) return fail(data.error());
    r.data = std::move(*data);
    r.names = j.value("names", std::vector<std::string>{});
    r.path = j.value("path", "");
    r.id = j.value("id", 0);
    return r;
  } catch (const json::exception& e) {
    return fail(fmt::format("bad reply from the driver: {}", e.what()));
  }
}

Status WriteLine(int fd, std::string line) {
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    auto n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fmt::format("driver socket: {}", std::strerror(errno)));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The next line; none at the end of the stream or past the size limit.
std::optional<std::string> ReadLine(int fd, std::string& buffer) {
  for (;;) {
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    if (buffer.size() > kMaxLine) return std::nullopt;
    char chunk[1 << 16];
    auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  return addr;
}

// Only programs of this user may act through the socket.
bool SameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

void ServeClient(int fd) {
  std::string buffer;
  while (auto line = ReadLine(fd, buffer)) {
    json j = json::parse(*line, nullptr, false);
    Reply reply;
    auto action = j.is_object() ? ActionOf(j) : Result<Action>(fail("bad action"));
    reply = action ? Run(*action) : Reply{win32::E_INVALIDARG};
    if (!WriteLine(fd, ToJson(reply).dump())) break;
  }
  ::close(fd);
}

void Serve(int listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    if (!SameUser(fd)) {
      ::close(fd);
      continue;
    }
    std::thread(ServeClient, fd).detach();
  }
}

}  // namespace

Reply Run(const Action& a) {
  Reply r;
  const Process& p = a.process;
  if (a.name == "read") {
    r.hr = Read(a.path, &r.data, p);
  } else if (a.name == "cancel") {
    r.hr = Cancel(a.path, p);
  } else if (a.name == "ls") {
    r.hr = List(a.path, &r.names, p);
  } else if (a.name == "open") {
    r.hr = Open(a.path, a.access, a.share, &r.id, p);
  } else if (a.name == "close") {
    r.hr = Close(a.id);
  } else if (a.name == "rm") {
    r.hr = Remove(a.path, p);
  } else if (a.name == "mv") {
    r.hr = Move(a.path, a.target, p);
  } else if (a.name == "recycle") {
    r.hr = Recycle(a.path, &r.path, p);
  } else if (a.name == "pin") {
    r.hr = Pin(a.path);
  } else if (a.name == "unpin") {
    r.hr = Unpin(a.path);
  } else if (a.name == "write") {
    r.hr = Write(a.path, a.data, p);
  } else if (a.name == "append") {
    r.hr = Append(a.path, a.data, p);
  } else if (a.name == "save") {
    r.hr = Save(a.path, a.data, p);
  } else {
    r.hr = win32::E_INVALIDARG;
  }
  return r;
}

Result<Reply> Call(const std::string& socket_path, const Action& action) {
  if (socket_path.size() >= sizeof(sockaddr_un::sun_path)) return fail("driver socket path too long");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("driver socket: {}", std::strerror(errno)));
  sockaddr_un addr = AddressOf(socket_path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return fail(fmt::format("driver socket {}: {}", socket_path, std::strerror(err)));
  }
  auto sent = WriteLine(fd, ToJson(action).dump());
  std::string buffer;
  auto line = sent ? ReadLine(fd, buffer) : std::nullopt;
  ::close(fd);
  if (!sent) return fail(sent.error());
  if (!line) return fail("the driver closed the socket without a reply");
  return ReplyOf(*line);
}

void ServeWhenAsked() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* path = std::getenv("ZX_CFAPI_DRIVER");
    if (path == nullptr || *path == '\0' || std::strlen(path) >= sizeof(sockaddr_un::sun_path)) return;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // A socket left by an earlier run goes; anything else at that path stays, and serving fails.
    struct stat st {};
    if (::lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path);
    sockaddr_un addr = AddressOf(path);
    // Owner-only; a peer of another user that connects before the mode is set is turned away by
    // the credentials check all the same.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path, 0600) != 0 ||
        ::listen(fd, 16) != 0) {
      ::close(fd);
      return;
    }
    std::thread(Serve, fd).detach();
  });
}

}  // namespace zx::platform::cfapi::driver
