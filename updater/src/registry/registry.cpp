#include "updater/src/registry/registry.hpp"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/http/http_client.hpp"
#include "common/url/url.hpp"
#include "updater/proxy_manager/proxy_manager.hpp"
#include "updater/src/context/json_reader.hpp"
#include "updater/src/context/log_facade.hpp"
#include "updater/src/context/trusted_keys.hpp"

namespace zx::updater::registry {
namespace {

using context::LogLevel;
constexpr std::string_view kTarget = "updater::registry";

std::mutex g_timeouts_mu;
Timeouts g_timeouts;

// The record names the statement that logs, not this line.
void Log(LogLevel level, std::string text, std::source_location location = std::source_location::current()) {
  context::log(level, kTarget, std::move(text), location);
}

std::string CompactJson(const std::map<std::string, std::string>& body) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [key, value] : body) object[key] = value;
  return object.dump();
}

constexpr long kMaxRedirects = 10;

// Plain http is for the test program's loopback registry only.
bool HttpsOnlyFor(std::string_view url) {
  return !(context::allows_loopback_http() && (url.starts_with("http://127.0.0.1:") || url.starts_with("http://127.0.0.1/")));
}

Result<Answer> Attempt(const Client& client, const RequestDescriptor& request, const Context& stopping) {
  std::string body = request.json_body ? CompactJson(*request.json_body) : std::string();
  http::Request req;
  req.method = request.method;
  req.url = request.url;
  if (request.json_body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body;
  }
  req.proxy = client.proxy;
  req.proxyFromEnvironment = client.proxy.empty() && client.system_proxies;
  req.httpsOnly = HttpsOnlyFor(request.url);
  req.maxBody = request.max_body;
  // Package links lead to a content network that answers with a redirect.
  req.maxRedirects = kMaxRedirects;
  req.ctx = &stopping;
  auto response = client.http->Do(req);
  if (!response) {
    // The client's text names the URL, whose query may be a signed link's secret: the error
    // keeps only the text without it, not the client's error beneath it, which would show it.
    std::string text = response.error().message();
    if (auto at = text.find(request.url); at != std::string::npos) text.replace(at, request.url.size(), url::for_log(request.url));
    return fail(Error(std::move(text)));
  }
  return Answer{std::move(response->body)};
}

}  // namespace

void set_timeouts(Timeouts timeouts) {
  std::lock_guard lock(g_timeouts_mu);
  g_timeouts = timeouts;
}

Timeouts timeouts() {
  std::lock_guard lock(g_timeouts_mu);
  return g_timeouts;
}

Client::Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> build_client(std::optional<std::string> proxy, std::chrono::milliseconds timeout, bool no_proxy) {
  // The answer's head within the time-out, and its body within it again.
  http::ClientSettings settings = http::DialAndOverallLimits(timeout, 2 * timeout);
  settings.responseHeaderTimeout = timeout;
  settings.reuseConnections = false;
  Client client;
  client.http = std::make_unique<http::HTTPClient>(settings);
  if (no_proxy) {
    client.system_proxies = false;
  } else if (proxy) {
    // A proxy the client cannot take leaves its own detection on, as no proxy would.
    if (auto parsed = url::parse(*proxy); parsed && (parsed->starts_with("http://") || parsed->starts_with("https://"))) {
      client.proxy = *parsed;
    }
  }
  return client;
}

Result<Answer> request_with_fallback(const context::UpdaterContext& ctx, const RequestDescriptor& request) {
  const std::string target = url::for_log(request.url);
  Log(LogLevel::Debug, fmt::format("Requesting {} {}", request.method, target));
  const auto proxies = proxy_manager::get_system_proxies(ctx.system_proxies, request.url, ctx.stopping);
  if (!proxies.empty()) Log(LogLevel::Debug, fmt::format("Attempting request through {} configured proxy(ies)", proxies.size()));
  for (std::size_t i = 0; i < proxies.size(); ++i) {
    const std::string shown = url::for_log(proxies[i]);
    Log(LogLevel::Debug, fmt::format("Trying proxy {}/{}: {}", i + 1, proxies.size(), shown));
    auto client = build_client(proxies[i], request.timeout, false);
    if (!client) return fail(client.error());
    auto answer = Attempt(*client, request, ctx.stopping);
    if (answer) {
      Log(LogLevel::Info, fmt::format("Request succeeded via proxy: {}", shown));
      return answer;
    }
    // A stopping service tries no other route.
    if (ctx.stopping.done()) return answer;
    Log(LogLevel::Warn, fmt::format("Proxy {} failed: {}", shown, answer.error().message()));
  }
  Log(LogLevel::Debug, "All proxies failed, trying direct connection (with system proxy)");
  {
    auto client = build_client(std::nullopt, request.timeout, false);
    if (!client) return fail(client.error());
    auto answer = Attempt(*client, request, ctx.stopping);
    if (answer) {
      Log(LogLevel::Info, "Request succeeded via direct connection (system proxy)");
      return answer;
    }
    if (ctx.stopping.done()) return answer;
    Log(LogLevel::Warn, fmt::format("Direct connection (system proxy) failed: {}", answer.error().message()));
  }
  Log(LogLevel::Debug, "Final fallback: direct connection with no_proxy");
  auto client = build_client(std::nullopt, request.timeout, true);
  if (!client) return fail(client.error());
  auto answer = Attempt(*client, request, ctx.stopping);
  if (answer) {
    Log(LogLevel::Info, "Request succeeded via direct connection (no proxy)");
    return answer;
  }
  Log(LogLevel::Error, fmt::format("All connection attempts failed. Last error: {}", answer.error().message()));
  return answer;
}

Result<context::PackageInfo> get_package_info(const context::UpdaterContext& ctx, std::string_view name,
                                              std::string_view channel) {
  auto parsed = url::parse(ctx.registry + "/packages/" + std::string(name));
  if (!parsed) return fail(parsed.error());
  RequestDescriptor request{"GET", *parsed, std::map<std::string, std::string>{{"channel", std::string(channel)}},
                            timeouts().package_info, kMaxPackageInfoBytes};
  auto answer = request_with_fallback(ctx, request);
  if (!answer) return fail(answer.error());
  auto info = context::package_info_from_json(answer->body);
  if (!info) return fail(info.error().wrap_as("failed deserialize response as PackageInfo"));
  return info;
}

Result<std::string> download_archive(const context::UpdaterContext& ctx, std::string_view link) {
  auto parsed = url::parse(link);
  if (!parsed) return fail(parsed.error());
  RequestDescriptor request{"GET", *parsed, std::nullopt, timeouts().archive, kMaxArchiveBytes};
  auto answer = request_with_fallback(ctx, request);
  if (!answer) return fail(answer.error());
  return std::move(answer->body);
}

}  // namespace zx::updater::registry
