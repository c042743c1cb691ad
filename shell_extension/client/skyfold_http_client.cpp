#include "shell_extension/client/skyfold_http_client.hpp"

#include <cstring>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "platform/win32/wide.hpp"
#include "platform/winhttp/winhttp.hpp"
#include "shell_extension/client/debug_line.hpp"
#include "shell_extension/client/form_body.hpp"
#include "shell_extension/client/probe_ports.hpp"

namespace zx::shell_extension {
namespace {

namespace wh = platform::winhttp;

constexpr int kTimeoutMs = 5000;
// The largest answer the provider gives is a placeholder's information, a few links long. Any
// local process can take the provider's port while it is down: one that answers without end is
// cut off here, and the call fails.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;
constexpr char16_t kInfoRoute[] = u"/shellextension/placeholder/info/get";
constexpr char16_t kLockRoute[] = u"/shellextension/placeholder/file/lock";
constexpr char16_t kUnlockRoute[] = u"/shellextension/placeholder/file/unlock";

// "http://host:port...": the host and the port's leading digits, else 127.0.0.1 and 4421.
void SplitHostPort(std::u16string_view url, std::u16string& host, std::uint16_t& port) {
  host = u"127.0.0.1";
  port = 4421;
  auto scheme = url.find(u"://");
  if (scheme == std::u16string_view::npos) return;
  std::u16string_view rest = url.substr(scheme + 3);
  auto colon = rest.find(u':');
  if (colon == std::u16string_view::npos) return;
  host = std::u16string(rest.substr(0, colon));
  unsigned value = 0;
  for (char16_t c : rest.substr(colon + 1)) {
    if (c < u'0' || c > u'9') break;
    value = value * 10 + static_cast<unsigned>(c - u'0');
    if (value > 0xFFFF) value %= 0x10000;  // the port field keeps its low 16 bits
  }
  port = static_cast<std::uint16_t>(value);
}

}  // namespace

SkyfoldHttpClient::~SkyfoldHttpClient() { Close(); }

void SkyfoldHttpClient::Close() {
  if (connection_ != nullptr) wh::WinHttpCloseHandle(connection_);
  if (session_ != nullptr) wh::WinHttpCloseHandle(session_);
  connection_ = nullptr;
  session_ = nullptr;
}

std::u16string SkyfoldHttpClient::FindActiveServiceUrl() {
  DebugLine(u"[Zembrix] SkyfoldHttpClient::FindActiveServiceUrl called\n");
  for (const auto& probe : ProbePorts()) {
    std::u16string url = WideOf(fmt::format("http://127.0.0.1:{}", probe.port));
    DebugLineUtf8(fmt::format("[Zembrix] SkyfoldHttpClient: Testing port {} ({})\n", probe.port, probe.label));
    SkyfoldHttpClient temporary;
    if (!temporary.Connect(url)) continue;
    if (temporary.Ping()) {
      DebugLineUtf8(fmt::format("[Zembrix] SkyfoldHttpClient: Service found on port {}\n", probe.port));
      return url;
    }
    DebugLineUtf8(fmt::format("[Zembrix] SkyfoldHttpClient: Port {} open but service not available\n", probe.port));
  }
  DebugLine(u"[Zembrix] SkyfoldHttpClient: No active service found on any port\n");
  return {};
}

bool SkyfoldHttpClient::Initialize() {
  DebugLine(u"[Zembrix] SkyfoldHttpClient::Initialize called\n");
  if (serviceUrl_.empty()) {
    DebugLine(u"[Zembrix] SkyfoldHttpClient: Finding active service URL\n");
    serviceUrl_ = FindActiveServiceUrl();
    if (serviceUrl_.empty()) {
      DebugLine(u"[Zembrix] SkyfoldHttpClient: FindActiveServiceUrl returned empty - no active service found\n");
      return false;
    }
    DebugLine(u"[Zembrix] SkyfoldHttpClient: Found active service at " + serviceUrl_ + u"\n");
  }
  return Connect(std::u16string(serviceUrl_));
}

bool SkyfoldHttpClient::Connect(std::u16string_view url) {
  serviceUrl_ = std::u16string(url);
  // A second Connect replaces the first one's handles instead of leaking them.
  Close();
  session_ = wh::WinHttpOpen(u"ZembrixShellExtension/1.0", wh::WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
  if (session_ == nullptr) return false;
  wh::WinHttpSetTimeouts(session_, kTimeoutMs, kTimeoutMs, kTimeoutMs, kTimeoutMs);
  std::u16string host;
  std::uint16_t port = 0;
  SplitHostPort(url, host, port);
  connection_ = wh::WinHttpConnect(session_, host.c_str(), port, 0);
  if (connection_ == nullptr) {
    wh::WinHttpCloseHandle(session_);
    session_ = nullptr;
    return false;
  }
  return true;
}

bool SkyfoldHttpClient::SendPutRequest(std::u16string_view route, std::u16string_view body, std::u16string& reply) {
  reply.clear();
  if (connection_ == nullptr) return false;
  const std::u16string object(route);
  void* request = wh::WinHttpOpenRequest(connection_, u"PUT", object.c_str(), nullptr, nullptr, nullptr, 0);
  if (request == nullptr) return false;
  std::string bytes = Utf8Of(body);
  const std::u16string headers =
      WideOf(fmt::format("Content-Type: application/x-www-form-urlencoded; charset=utf-8\r\nContent-Length: {}\r\n",
                         bytes.size()));
  const auto length = static_cast<wh::DWORD>(bytes.size());
  if (!wh::WinHttpSendRequest(request, headers.c_str(), static_cast<wh::DWORD>(headers.size()),
                              bytes.empty() ? nullptr : bytes.data(), length, length, 0) ||
      !wh::WinHttpReceiveResponse(request, nullptr)) {
    wh::WinHttpCloseHandle(request);
    return false;
  }
  std::string received;
  for (;;) {
    wh::DWORD available = 0;
    if (!wh::WinHttpQueryDataAvailable(request, &available) || available == 0) break;
    if (received.size() + available > kMaxReplyBytes) {
      DebugLineUtf8(fmt::format("[Zembrix] HTTP Response longer than {} bytes: not read\n", kMaxReplyBytes));
      wh::WinHttpCloseHandle(request);
      return false;
    }
    std::vector<char> buffer(available + 1, '\0');
    wh::DWORD read = 0;
    // A failed read would leave the same bytes available for ever.
    if (!wh::WinHttpReadData(request, buffer.data(), available, &read)) break;
    received.append(buffer.data(), read);
  }
  received.resize(std::strlen(received.c_str()));
  reply = WideOf(received);
  DebugLine(u"[Zembrix] HTTP Response (first 200 chars): " + reply.substr(0, 200) + u"\n", kLongLine);
  wh::WinHttpCloseHandle(request);
  return true;
}

bool SkyfoldHttpClient::Ping() {
  if (connection_ == nullptr) return false;
  std::u16string reply;
  return SendPutRequest(u"/ping", u"", reply) && reply == u"pong";
}

bool SkyfoldHttpClient::GetPlaceholderInfo(std::u16string_view path, PlaceholderInfo& info) {
  if (connection_ == nullptr) return false;
  try {
    const std::u16string body = BuildFormBody(ExtractUserId(path), path);
    std::u16string reply;
    if (!SendPutRequest(kInfoRoute, body, reply)) return false;
    return ParsePlaceholderInfo(reply, info);
  } catch (const std::exception& e) {
    DebugFailure("GetPlaceholderInfo", e.what());
    return false;
  }
}

bool SkyfoldHttpClient::SendFileRequest(const char* what, std::u16string_view route, std::u16string_view path) {
  if (connection_ == nullptr) return false;
  try {
    std::u16string reply;
    return SendPutRequest(route, BuildFormBody(ExtractUserId(path), path), reply);
  } catch (const std::exception& e) {
    DebugFailure(what, e.what());
    return false;
  }
}

bool SkyfoldHttpClient::LockFile(std::u16string_view path) { return SendFileRequest("LockFile", kLockRoute, path); }

bool SkyfoldHttpClient::UnlockFile(std::u16string_view path) {
  return SendFileRequest("UnlockFile", kUnlockRoute, path);
}

}  // namespace zx::shell_extension
