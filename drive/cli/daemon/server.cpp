#include "drive/cli/daemon/server.hpp"

#include <charconv>

#include <fmt/format.h>

#include "common/net/http_server.hpp"
#include "common/net/websocket.hpp"
#include "drive/cli/daemon/cors.hpp"
#include "drive/cli/daemon/routes.hpp"
#include "drive/cli/daemon/subscribe_all.hpp"
#include "drive/filesync_daemon/asyncjob/notification_pipe.hpp"
#include "drive/filesync_daemon/util/config.hpp"

namespace zx::daemon {
namespace {

// Any web page can make a browser send simple POSTs to a loopback port: the bounds of every
// loopback interface apply, with bodies up to what a sync-rule list may need (spooled to disk).
constexpr std::size_t kBodyLimit = std::size_t{4} * 1024 * 1024 * 1024;
// A handler of the daemon may hold a connection of its own to the collection server, and with it
// three threads of the connection's: sixteen handlers at once keep a flood of such calls within
// 250 threads in all, and the machine's cores busy all the same.
constexpr std::size_t kHandlerThreads = 16;

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

Result<HostPort> splitAddress(std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(fmt::format("daemon address {} has no port", address));
  HostPort out;
  out.host = std::string(address.substr(0, colon));
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  auto digits = address.substr(colon + 1);
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.port);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    return fail(fmt::format("daemon address {} has a bad port", address));
  }
  return out;
}

// The loopback interface holds every user's keys: it must not be reachable from elsewhere.
bool isLoopback(const std::string& host) {
  return host.starts_with("127.") || host == "::1" || host == "localhost";
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(util::Config& config, std::unique_ptr<Env> env,
                                              std::shared_ptr<asyncjob::NotificationPipe> pipe) {
  auto where = splitAddress(config.DaemonAddress());
  if (!where) return fail(where.error());
  const bool dockerAllInterfaces = config.Mode().ZembrixMode() == "docker_prod" && where->host == "0.0.0.0";
  if (!isLoopback(where->host) && !dockerAllInterfaces) {
    return fail(fmt::format("refusing to serve on {}: not a loopback address", config.DaemonAddress()));
  }

  std::unique_ptr<Server> server(new Server());
  net::HttpServerOptions options =
      net::LoopbackServerOptions(where->host == "localhost" ? "127.0.0.1" : where->host, where->port);
  options.body_limit = kBodyLimit;
  options.max_handler_threads = kHandlerThreads;
  options.spool_dir = config.TempDir();
  options.not_found = net::HttpResponse::Text(404, "404 page not found\n");
  options.method_not_allowed = net::HttpResponse{405, {}, {}, {}};
  // The front is in place before anything is served (Start below), so it may be built once the
  // port is known.
  Server* self = server.get();
  options.front = [self](const net::HttpRequest& req) { return self->cors_->ServeHTTP(req); };
  options.on_fault = [self](const net::HttpRequest& req, std::exception_ptr fault) { self->cors_->OnFault(req, fault); };
  server->http_ = std::make_unique<net::HttpServer>(options);
  if (auto st = server->http_->Listen(); !st) return fail(st.error());

  server->port_ = server->http_->port();
  server->address_ = fmt::format("{}:{}", where->host, server->port_);
  if (where->port == 0) config.SetDaemonAddress(server->address_);
  // Bound beyond loopback, the daemon is reached under the container's names and addresses,
  // which it cannot know: any Host is taken there.
  std::optional<std::vector<std::string>> hosts;
  if (!dockerAllInterfaces)
    hosts = std::vector<std::string>{fmt::format("127.0.0.1:{}", server->port_), fmt::format("localhost:{}", server->port_)};
  server->cors_ = std::make_unique<CORShandler>(
      std::vector<std::string>{config.LocalWebAddress(), "http://" + server->address_}, std::move(hosts));
  server->env_ = std::move(env);
  if (!pipe) pipe = std::make_shared<asyncjob::NotificationPipe>();
  server->connMap_ = NewConnMap();
  server->upgrades_ = registerRoutes(*server->http_, *server->env_, server->address_, server->connMap_, std::move(pipe));
  if (auto st = server->http_->Start(); !st) return fail(st.error());
  return server;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (http_) http_->Stop();
  // Subscribers wait on the pipe, not on their sockets: their contexts tell them to leave.
  if (connMap_) connMap_->stopAll();
  for (auto& up : upgrades_) up->stop();
}

void Server::Wait() { http_->Wait(); }

}  // namespace zx::daemon
