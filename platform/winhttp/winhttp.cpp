#include "platform/winhttp/winhttp.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/http/http_client.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::winhttp {
namespace {

using std::chrono::milliseconds;

enum class Kind { kSession, kConnection, kRequest };

struct Session {
  milliseconds connect{60'000};
  milliseconds send{30'000};
  milliseconds receive{30'000};
  std::string agent;
};

// A request's answer as it comes in. A thread of the request's own runs the transfer and hands
// the body over through a window of limited size, so that what is held is what the caller has
// not read yet, as in WinHTTP's buffers, and a caller that stops reading stops the transfer.
class Incoming {
 public:
  ~Incoming() {
    {
      std::lock_guard lock(mu_);
      abandoned_ = true;
    }
    cv_.notify_all();
    if (reader_.joinable()) reader_.join();
  }

  void start(http::ClientSettings settings, std::string verb, std::string url,
             std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    reader_ = std::thread([this, settings, verb = std::move(verb), url = std::move(url), headers = std::move(headers),
                           body = std::move(body)]() mutable {
      http::HTTPClient client(settings);
      http::Request request{.method = verb, .url = url, .headers = std::move(headers), .body = body};
      request.onBody = [this](std::string_view piece) { return take(piece); };
      auto answer = client.Do(request);
      std::lock_guard lock(mu_);
      begun_ = ended_ = true;
      if (!answer) failure_ = answer.error().is(http::ErrResponseHeaderTimeout) ? ERROR_WINHTTP_TIMEOUT : ERROR_WINHTTP_CANNOT_CONNECT;
      cv_.notify_all();
    });
  }

  // Until the answer has begun; the error of a request that got none.
  DWORD begun() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return begun_; });
    return received_ == 0 && ended_ ? failure_ : 0;
  }

  // Until bytes are there or the answer is over: how many can be read, or the error of an
  // answer cut off before its end.
  std::pair<std::size_t, DWORD> available() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return window_.size() > readAt_ || ended_; });
    const std::size_t n = window_.size() - readAt_;
    return {n, n == 0 ? failure_ : 0};
  }

  std::size_t read(char* out, std::size_t n) {
    std::lock_guard lock(mu_);
    n = std::min(n, window_.size() - readAt_);
    std::memcpy(out, window_.data() + readAt_, n);
    readAt_ += n;
    cv_.notify_all();
    return n;
  }

 private:
  static constexpr std::size_t kWindow = 64 * 1024;

  // On the reader's thread: waits for room; false once the handle is closed.
  bool take(std::string_view piece) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return abandoned_ || window_.size() - readAt_ < kWindow; });
    if (abandoned_) return false;
    window_.erase(0, readAt_);
    readAt_ = 0;
    window_.append(piece);
    received_ += piece.size();
    begun_ = true;
    cv_.notify_all();
    return true;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string window_;  // bytes from readAt_ on are not read yet
  std::size_t readAt_ = 0;
  std::size_t received_ = 0;
  bool begun_ = false;
  bool ended_ = false;
  DWORD failure_ = 0;  // why the transfer ended early, when it did
  bool abandoned_ = false;
  std::thread reader_;
};

struct Handle {
  Kind kind;
  std::shared_ptr<Session> session;
  std::string host;
  INTERNET_PORT port = 0;
  // A request's own
  std::string verb;
  std::string object;
  std::unique_ptr<Incoming> incoming;
};

std::atomic<long> open_handles{0};

Handle* Open(Handle h) {
  open_handles.fetch_add(1);
  return new Handle(std::move(h));
}

Handle* As(HINTERNET h, Kind kind) {
  auto* handle = static_cast<Handle*>(h);
  if (handle == nullptr || handle->kind != kind) {
    win32::SetLastError(handle == nullptr ? win32::ERROR_INVALID_PARAMETER : ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  return handle;
}

std::string Narrow(LPCWSTR text) { return text == nullptr ? std::string() : win32::FromWide(text).value_or(""); }

// "Name: value" lines; a line without a colon is skipped, as WinHTTP refuses nothing here.
std::vector<std::pair<std::string, std::string>> HeaderLines(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> headers;
  while (!text.empty()) {
    auto end = text.find("\r\n");
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return headers;
}

std::string HeaderText(LPCWSTR headers, DWORD length) {
  if (headers == nullptr || length == 0) return {};
  std::u16string_view wide = length == static_cast<DWORD>(-1) ? std::u16string_view(headers)
                                                                  : std::u16string_view(headers, length);
  return win32::FromWideLossy(wide);
}

}  // namespace

HINTERNET WinHttpOpen(LPCWSTR agent, DWORD, LPCWSTR, LPCWSTR, DWORD) {
  auto session = std::make_shared<Session>();
  session->agent = Narrow(agent);
  return Open(Handle{.kind = Kind::kSession, .session = std::move(session)});
}

BOOL WinHttpSetTimeouts(HINTERNET h, int, int connectTimeout, int sendTimeout, int receiveTimeout) {
  Handle* session = As(h, Kind::kSession);
  if (session == nullptr) return win32::FALSE;
  if (connectTimeout < -1 || sendTimeout < -1 || receiveTimeout < -1) {
    win32::SetLastError(win32::ERROR_INVALID_PARAMETER);
    return win32::FALSE;
  }
  auto limit = [](int ms) { return milliseconds(ms <= 0 ? 0 : ms); };
  session->session->connect = limit(connectTimeout);
  session->session->send = limit(sendTimeout);
  session->session->receive = limit(receiveTimeout);
  return win32::TRUE;
}

HINTERNET WinHttpConnect(HINTERNET h, LPCWSTR serverName, INTERNET_PORT serverPort, DWORD) {
  Handle* session = As(h, Kind::kSession);
  if (session == nullptr) return nullptr;
  std::string host = Narrow(serverName);
  if (host.empty()) {
    win32::SetLastError(win32::ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Open(Handle{.kind = Kind::kConnection, .session = session->session, .host = host,
                     .port = serverPort == 0 ? INTERNET_PORT{80} : serverPort});
}

HINTERNET WinHttpOpenRequest(HINTERNET h, LPCWSTR verb, LPCWSTR objectName, LPCWSTR, LPCWSTR, LPCWSTR*, DWORD) {
  Handle* connection = As(h, Kind::kConnection);
  if (connection == nullptr) return nullptr;
  std::string object = Narrow(objectName);
  if (object.empty() || object.front() != '/') object.insert(object.begin(), '/');
  return Open(Handle{.kind = Kind::kRequest, .session = connection->session, .host = connection->host,
                     .port = connection->port, .verb = verb == nullptr ? "GET" : Narrow(verb), .object = object});
}

BOOL WinHttpSendRequest(HINTERNET h, LPCWSTR headers, DWORD headersLength, LPVOID optional, DWORD optionalLength,
                        DWORD, DWORD_PTR) {
  Handle* request = As(h, Kind::kRequest);
  if (request == nullptr) return win32::FALSE;
  const Session& s = *request->session;
  http::ClientSettings settings = http::DialAndOverallLimits(s.connect, s.send + s.receive);
  settings.responseHeaderTimeout = s.receive;
  settings.reuseConnections = false;
  std::string url = fmt::format("http://{}:{}{}", request->host, request->port, request->object);
  std::string body(static_cast<const char*>(optional), optional == nullptr ? 0 : optionalLength);
  auto lines = HeaderLines(HeaderText(headers, headersLength));
  if (!s.agent.empty()) lines.emplace_back("User-Agent", s.agent);
  request->incoming = std::make_unique<Incoming>();
  request->incoming->start(settings, request->verb, std::move(url), std::move(lines), std::move(body));
  if (DWORD failed = request->incoming->begun(); failed != 0) {
    request->incoming.reset();
    win32::SetLastError(failed);
    return win32::FALSE;
  }
  return win32::TRUE;
}

BOOL WinHttpReceiveResponse(HINTERNET h, LPVOID) {
  Handle* request = As(h, Kind::kRequest);
  if (request == nullptr) return win32::FALSE;
  if (!request->incoming) {
    win32::SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return win32::FALSE;
  }
  return win32::TRUE;
}

BOOL WinHttpQueryDataAvailable(HINTERNET h, LPDWORD available) {
  Handle* request = As(h, Kind::kRequest);
  if (request == nullptr) return win32::FALSE;
  if (!request->incoming) {
    win32::SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return win32::FALSE;
  }
  auto [left, failed] = request->incoming->available();
  if (failed != 0) {
    win32::SetLastError(failed);
    return win32::FALSE;
  }
  // The answer comes in pieces, as it would from the network.
  constexpr std::size_t kPiece = 8192;
  if (available != nullptr) *available = static_cast<DWORD>(std::min(left, kPiece));
  return win32::TRUE;
}

BOOL WinHttpReadData(HINTERNET h, LPVOID buffer, DWORD toRead, LPDWORD read) {
  Handle* request = As(h, Kind::kRequest);
  if (request == nullptr) return win32::FALSE;
  if (!request->incoming || (buffer == nullptr && toRead > 0)) {
    win32::SetLastError(request->incoming ? win32::ERROR_INVALID_PARAMETER : ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return win32::FALSE;
  }
  const std::size_t n = request->incoming->read(static_cast<char*>(buffer), toRead);
  if (read != nullptr) *read = static_cast<DWORD>(n);
  return win32::TRUE;
}

BOOL WinHttpCloseHandle(HINTERNET h) {
  if (h == nullptr) {
    win32::SetLastError(win32::ERROR_INVALID_PARAMETER);
    return win32::FALSE;
  }
  delete static_cast<Handle*>(h);
  open_handles.fetch_sub(1);
  return win32::TRUE;
}

namespace testing {
long OpenHandles() { return open_handles.load(); }
}  // namespace testing

}  // namespace zx::platform::winhttp
