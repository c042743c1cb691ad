/*
 * Picks the port for a mode, builds the HTTP server with its limits and routes, and starts it on
 * 127.0.0.1. RunHTTPServer registers the routes, binds the port, publishes it to the front hook
 * and only then starts serving. If binding or starting fails, the caller still gets a Server, but
 * one without an HTTP server inside. The build information is shared by the whole process and kept
 * apart from any server, behind its own mutex.
 */
#include "provider/shell_extension_interface/httpserver/server.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "common/net/http_server.hpp"
#include "provider/drive_interface/drivehttp/mode.hpp"
#include "provider/shell_extension_interface/httpserver/router.hpp"

namespace zx::skyfold::httpserver {
namespace {

constexpr std::size_t kBodyLimit = 1024 * 1024;

std::mutex buildInfoMutex;
ServerBuildInfo buildInfo;

// The development-only port override; none in prod or when unset or unreadable.
std::optional<int> portOverride(const std::string& mode) {
  if (mode == drivehttp::ModeProd.name) return std::nullopt;
  const char* text = std::getenv("SKYFOLD_PORT");
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const long port = std::strtol(text, &end, 10);
  // The whole text must be a number: "2421x" stops at the x and is refused, and a value too large
  // for long is clamped by strtol and fails the range check.
  if (*end != '\0' || port < 0 || port > 65535) return std::nullopt;
  return static_cast<int>(port);
}

}  // namespace

void SetServerBuildInfo(ServerBuildInfo info) {
  std::lock_guard lock(buildInfoMutex);
  buildInfo = std::move(info);
}

ServerBuildInfo GetServerBuildInfo() {
  std::lock_guard lock(buildInfoMutex);
  return buildInfo;
}

zx::Result<int> GetSkyfoldPort(const std::string& mode) {
  const auto& modes = drivehttp::ZXModeMap();
  auto found = modes.find(mode);
  // The mode is checked before the override, so SKYFOLD_PORT can't make an unknown mode valid.
  if (found == modes.end())
    return zx::fail(fmt::format("invalid zx mode: {}. Expected {}", mode, drivehttp::ZXModeMapText()));
  if (auto overridden = portOverride(mode)) return *overridden;
  if (found->second == drivehttp::ModeProd) return 4421;
  if (found->second == drivehttp::ModeStaging) return 6221;
  return 2421;
}

struct Server::Impl {
  // The server's routes use the router, so the server goes first.
  std::unique_ptr<Router> router;
  // Members are destroyed in reverse order, so this one has to stay declared after the router. It
  // is null when serving failed.
  std::unique_ptr<net::HttpServer> http;
  std::uint16_t port = 0;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { (void)Shutdown(); }
zx::Status Server::Shutdown() {
  // Makes the call harmless for a server that never served.
  if (!impl_->http) return {};
  return impl_->http->Stop();
}
std::uint16_t Server::Port() const { return impl_->port; }

zx::Result<std::unique_ptr<Server>> RunHTTPServer(const std::string& mode, const UserContextMap& usersContext) {
  auto port = GetSkyfoldPort(mode);
  if (!port) return zx::fail(port.error());
  const zx::log::Entry log = zx::log::Entry().WithField("zxMode", mode);
  auto impl = std::make_unique<Server::Impl>();

  // Any web page can make a browser send simple POSTs here: the bounds of every loopback
  // interface, and bodies no larger than a form of a few paths.
  net::HttpServerOptions options = net::LoopbackServerOptions("127.0.0.1", static_cast<std::uint16_t>(*port));
  options.body_limit = kBodyLimit;
  options.not_found = net::HttpResponse::Text(404, "404 page not found\n");
  options.method_not_allowed = net::HttpResponse{405, {}, {}, {}};
  // Set once the port is bound, before anything is served.
  auto bound = std::make_shared<std::atomic<std::uint16_t>>(0);
  // The hook outlives this function, so it shares ownership of the port value instead of referring
  // to a local.
  options.front = [bound](const net::HttpRequest& request) { return frontOf(request, bound->load()); };
  impl->http = std::make_unique<net::HttpServer>(std::move(options));
  impl->router = NewRouter(*impl->http, usersContext, log, mode);

  if (auto started = impl->http->Listen(); !started) {
    log.WithError(started.error()).Error("[HTTP] Server error");
    // Dropping the HTTP server turns Shutdown into a no-op; the port is still 0 at this point.
    impl->http.reset();
    return std::make_unique<Server>(std::move(impl));
  }
  // With a configured port of 0 the real number is known only after Listen, and frontOf needs it
  // to accept a Host.
  bound->store(impl->http->port());
  impl->port = impl->http->port();
  if (auto started = impl->http->Start(); !started) {
    log.WithError(started.error()).Error("[HTTP] Server error");
    impl->http.reset();
    // The port was already stored above and must be cleared again, as 0 is what tells callers that
    // nothing is served.
    impl->port = 0;
    return std::make_unique<Server>(std::move(impl));
  }
  const std::string listening = fmt::format("listening on 127.0.0.1:{}", impl->port);
  std::printf("%s\n", listening.c_str());
  // Sends the line out at once even when stdout is a pipe, where it would otherwise wait in the
  // buffer.
  std::fflush(stdout);
  log.Info(listening);
  return std::make_unique<Server>(std::move(impl));
}

}  // namespace zx::skyfold::httpserver
