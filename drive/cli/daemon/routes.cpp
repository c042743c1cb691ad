#include "drive/cli/daemon/routes.hpp"

#include "common/net/http_server.hpp"
#include "drive/cli/daemon/pprof.hpp"
#include "drive/docs/docs.hpp"
#include "drive/filesync_daemon/util/config.hpp"

namespace zx::daemon {
namespace {

net::HttpResponse pingHandler(const net::HttpRequest&) { return net::HttpResponse::Text(200, "pong"); }

net::HttpResponse notFound() { return net::HttpResponse::Text(404, "404 page not found\n"); }

// The API description viewer below "/swagger/": the page, the document, and the bare prefix
// sent on to the page.
net::HttpResponse swagger(const net::HttpRequest& req, const std::string& host) {
  if (req.method != "GET") return net::HttpResponse::Text(405, "Method not allowed");
  if (req.path == "/swagger/") {
    net::HttpResponse res{301, {}, {}, {}};
    res.headers.set("Location", "/swagger/index.html");
    return res;
  }
  if (req.path == "/swagger/index.html") {
    net::HttpResponse res{200, {}, std::string(docs::IndexHTML()), {}};
    res.headers.set("Content-Type", "text/html; charset=utf-8");
    return res;
  }
  if (req.path == "/swagger/doc.json") {
    net::HttpResponse res{200, {}, docs::ReadDoc(host), {}};
    res.headers.set("Content-Type", "application/json; charset=utf-8");
    return res;
  }
  return notFound();
}

}  // namespace

void registerHandler(const std::string& endpoint, net::HttpServer& router, Env& env, HandlerFunc fn) {
  auto handler = std::make_shared<GenericHandler>(std::move(fn), env);
  auto serve = [handler](const net::HttpRequest& req) { return handler->ServeHTTP(req); };
  router.Handle("PUT", endpoint, serve);
  router.Handle("OPTIONS", endpoint, serve);
}

void registerRoutes(net::HttpServer& router, Env& env, const std::string& daemonAddress) {
  router.Handle("*", "/swagger/*", [host = daemonAddress](const net::HttpRequest& req) {
    // "/swagger" without its slash is not below the prefix.
    return req.path == "/swagger" ? notFound() : swagger(req, host);
  });

  // The routes of the table, each with registerHandler, in table order.

  const bool prod = env.Config().Mode().ZembrixMode() == "prod";
  // Neither the profiler nor the test routes are for a production daemon.
  if (!prod) {
    registerProfiling(router);
    registerTestRoutes(router, env);
  }
  router.Handle("GET", "/ping", pingHandler);
  router.Handle("OPTIONS", "/ping", pingHandler);
}

}  // namespace zx::daemon
