#pragma once

// The update service's client of the package registry: the latest description of a package on
// a channel, and the archive a description links to, each fetched through the first connection
// route that gives an answer: every proxy of the console user's settings for the target, then
// the HTTP client's own proxy detection, then no proxy at all.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "updater/src/context/records.hpp"
#include "updater/src/context/updater_context.hpp"

namespace zx::http {
class HTTPClient;
struct Response;
}  // namespace zx::http

namespace zx::updater::registry {

// Answers are bounded: a description is small, an archive at most a package's size.
inline constexpr std::size_t kMaxPackageInfoBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxArchiveBytes = std::size_t{1} << 30;

// The waits of the two requests; tests shorten them.
struct Timeouts {
  std::chrono::milliseconds package_info{std::chrono::seconds(30)};
  std::chrono::milliseconds archive{std::chrono::seconds(300)};
};
void set_timeouts(Timeouts timeouts);
Timeouts timeouts();

struct Client {
  std::unique_ptr<http::HTTPClient> http;
  std::string proxy;          // the one proxy for every scheme; empty: none named
  bool system_proxies = true;  // the client's own detection
  Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();
};

Result<Client> build_client(std::optional<std::string> proxy, std::chrono::milliseconds timeout, bool no_proxy);

struct RequestDescriptor {
  std::string method;
  std::string url;  // parsed
  std::optional<std::map<std::string, std::string>> json_body;
  std::chrono::milliseconds timeout;
  std::size_t max_body = 0;
};

// Whatever its status: the body decides.
struct Answer {
  std::string body;
};

Result<Answer> request_with_fallback(const context::UpdaterContext& ctx, const RequestDescriptor& request);

Result<context::PackageInfo> get_package_info(const context::UpdaterContext& ctx, std::string_view name,
                                              std::string_view channel);
Result<std::string> download_archive(const context::UpdaterContext& ctx, std::string_view link);

}  // namespace zx::updater::registry
