#pragma once

// The router of the loopback server and the conventions its routes share: every route has an
// exact path and method; matched requests pass the Origin rule and get the CORS headers; each
// handler's (status, error) becomes the reply and a log record in one place.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "common/net/form.hpp"
#include "common/net/http_server.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::httpserver {

using usercontext::UserContext;
using usercontext::UserContextMap;

// One request with its form fields: the body's (URL-encoded or multipart) before the query's,
// so that a field given in both places takes the body's value.
struct Request {
  const net::HttpRequest& http;
  net::FormValues form;
  // The request's own context.
  zx::Context ctx;

  // The first value of the field; empty when absent.
  std::string formValue(std::string_view key) const;
};
Request readRequest(const net::HttpRequest& http, const zx::Context& ctx);

// What a handler gives back: 200 after writing its own reply, or a status with an error that
// the wrapper answers.
struct httpResult {
  int status = 200;
  std::optional<zx::Error> err;
};
inline httpResult ok() { return {}; }
inline httpResult failed(int status, zx::Error err) { return {status, std::move(err)}; }

using handlerFunc = std::function<httpResult(net::HttpResponse& w, const Request& r, const UserContextMap& users,
                                             const zx::log::Entry& log)>;

// The routes over common/net's server. Host check and clean-path redirect come first (front
// hook); 404 and 405 are the server's and reach no middleware.
class Router {
 public:
  // The mode names the logs that an export takes; "prod" leaves the test aids and the profiler out.
  Router(net::HttpServer& server, const UserContextMap& users, zx::log::Entry log, std::string mode);

  // An exact path restricted to one method, the handler behind the middleware and the wrapper.
  // A cheap handler runs on the connection's own thread and so answers under any load.
  void register_(const std::string& endpoint, handlerFunc handler, const std::string& method, bool cheap = false);
  // A route of any method that passes the middleware but not the wrapper (the profiler).
  void handleRaw(const std::string& endpoint, net::Handler handler);

  bool prod() const;
  const std::string& mode() const { return mode_; }

 private:
  // The middleware, as the front of each route: before the request's body is read.
  net::RouteOptions routeOptions(bool cheap) const;

  net::HttpServer& server_;
  const UserContextMap& users_;
  zx::log::Entry log_;
  std::string mode_;
};

// The front of the server: a Host other than 127.0.0.1:<port> or localhost:<port> is refused
// 403 (a page that rebinds its own name to 127.0.0.1 cannot reach us), a path not in clean form
// is redirected 301 to its clean form.
net::FrontDecision frontOf(const net::HttpRequest& request, std::uint16_t port);
// The slash path in clean form ("." and ".." and doubled slashes gone), a trailing slash kept.
std::string cleanURLPath(std::string_view path);

// Builds the router: routes, then the start mark, then the diagnostics pages' routes. The
// server's routes use the router: it must outlive the serving.
std::unique_ptr<Router> NewRouter(net::HttpServer& server, const UserContextMap& users, const zx::log::Entry& log,
                                  const std::string& mode);
void registerHandlers(Router& router);
void markServerStarted();

}  // namespace zx::skyfold::httpserver
