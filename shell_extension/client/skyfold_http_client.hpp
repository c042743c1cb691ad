#pragma once

// The shell extension's one link to the provider: finds the running instance on its loopback
// ports with PUT "/ping", then asks it about placeholders and has files locked or unlocked.
// Made for one operation and dropped after it, so every operation searches afresh. Every
// request is a form-encoded PUT without an Origin header; the answer's status is never read.

#include <string>
#include <string_view>

#include "shell_extension/client/placeholder_info.hpp"

namespace zx::shell_extension {

class SkyfoldHttpClient {
 public:
  SkyfoldHttpClient() = default;
  ~SkyfoldHttpClient();
  SkyfoldHttpClient(const SkyfoldHttpClient&) = delete;
  SkyfoldHttpClient& operator=(const SkyfoldHttpClient&) = delete;

  // Finds the service unless a URL is known, then connects; true when connected.
  bool Initialize();
  // "http://127.0.0.1:<port>" of the first probed port that answers exactly "pong", else empty.
  std::u16string FindActiveServiceUrl();
  bool Connect(std::u16string_view url);
  bool Ping();
  // True when an answer arrived, whatever its status; reply is its body up to a zero byte. An
  // answer longer than any the provider gives is not read: false.
  bool SendPutRequest(std::u16string_view route, std::u16string_view body, std::u16string& reply);
  bool GetPlaceholderInfo(std::u16string_view path, PlaceholderInfo& info);
  bool LockFile(std::u16string_view path);
  bool UnlockFile(std::u16string_view path);

  const std::u16string& serviceUrl() const { return serviceUrl_; }

 private:
  bool SendFileRequest(const char* what, std::u16string_view route, std::u16string_view path);
  void Close();

  std::u16string serviceUrl_;
  void* session_ = nullptr;
  void* connection_ = nullptr;
};

}  // namespace zx::shell_extension
