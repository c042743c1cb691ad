/*
 * Carries a request from the server to a handler and turns the handler's result into a reply. A
 * request meets frontOf first, which judges host and path, then the matched route's middleware,
 * and then the lambda built in register_, which collects the form fields and runs the handler. An
 * answer set in a FrontDecision ends the request before any handler sees it. The route lambdas
 * hold the router's address, so a Router has to stay where it was built.
 */
#include "provider/shell_extension_interface/httpserver/router.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "provider/drive_interface/drivehttp/mode.hpp"
#include "provider/shell_extension_interface/httpserver/server.hpp"
#include "provider/shell_extension_interface/httpserver/telemetry_ui.hpp"

namespace zx::skyfold::httpserver {
namespace {

std::atomic<std::int64_t> serverStartedAt{0};

net::HttpResponse emptyReply(int status) { return net::HttpResponse{status, {}, {}, {}}; }

// The requests a browser page may send: the diagnostics pages and their static files, and the
// two placeholder reads.
bool originAllowed(const net::HttpRequest& request) {
  // The first path must match exactly and the second by prefix, so a GET of /telemetry/other that
  // carries an Origin is refused.
  if (request.method == "GET") return request.path == "/telemetry" || request.path.starts_with("/telemetry/static/");
  if (request.method == "PUT") return request.path == "/placeholder/standard_info" || request.path == "/placeholder/info";
  return false;
}

// The diagnostics pages and the log export, which a browser reaches.
bool browserRoute(const net::HttpRequest& request) {
  return request.path == "/telemetry" || request.path.starts_with("/telemetry/") || request.path == "/user/export-logs";
}

// The Origin rule, the CORS headers and the pre-flight answer, from the request's header alone:
// a refused request's body is never read.
net::FrontDecision middleware(const net::HttpRequest& request, const zx::log::Entry& log) {
  // The headers are set before the checks, so that refusals and the pre-flight answer carry them
  // too.
  net::FrontDecision decision;
  decision.headers.set("Access-Control-Allow-Methods", "OPTIONS, PUT, GET");
  decision.headers.set("Access-Control-Allow-Headers", "Accept, Content-Type, Content-Length, Accept-Encoding");
  // A cross-site page's image or link carries no Origin header, but the browser names where it
  // came from: the pages and the log export serve only the pages themselves.
  if (browserRoute(request) && request.headers.get("Sec-Fetch-Site").value_or("") == "cross-site") {
    log.WithField("path", request.path).Debug("[HTTP] Refused cross-site request");
    decision.answer = emptyReply(403);
    return decision;
  }
  // A missing or empty Origin passes, which is how a local program's PUT to /ping is served; the
  // same PUT with an Origin gets 403.
  auto origin = request.headers.get("Origin");
  if (origin && !origin->empty() && !originAllowed(request)) {
    log.WithField("origin", std::string(*origin)).Debug("[HTTP] Received request with origin header");
    decision.answer = emptyReply(403);
    return decision;
  }
  // This comes after the Origin check, so an OPTIONS request that names an Origin has already been
  // refused.
  if (request.method == "OPTIONS") decision.answer = emptyReply(200);
  return decision;
}

net::HttpResponse errorReply(int status, const zx::Error& err) {
  net::HttpResponse reply{status, {}, err.message() + "\n", {}};
  reply.headers.set("Content-Type", "text/plain; charset=utf-8");
  return reply;
}

}  // namespace

// The scan stops at the first match, so the order in which readRequest fills the form decides
// which value wins.
std::string Request::formValue(std::string_view key) const {
  for (const auto& [k, v] : form)
    if (k == key) return v;
  return {};
}

// The result keeps a reference to http and must not outlive it.
Request readRequest(const net::HttpRequest& http, const zx::Context& ctx) {
  Request r{http, {}, ctx};
  // As a form that cannot be read counts as empty: its fields are then reported missing.
  if (auto body = net::ParseBodyForm(http)) r.form = std::move(body->values);
  // With user_id=b in the body and user_id=q in the query the form holds b, then q, and formValue
  // returns b.
  r.form.insert(r.form.end(), http.query.begin(), http.query.end());
  return r;
}

// Walks the path element by element and uses kept as a stack: "/a/../ping" pushes a, pops it at
// "..", pushes ping and yields "/ping".
std::string cleanURLPath(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view element = path.substr(start, slash - start);
    if (element == "..") {
      // A ".." at the root has nothing to drop and is ignored, so the path can't climb above "/".
      if (!kept.empty()) kept.pop_back();
    } else if (!element.empty() && element != ".") {
      kept.push_back(element);
    }
    start = slash + 1;
  }
  std::string clean;
  for (auto element : kept) clean += "/" + std::string(element);
  // When no element is left, as for "/..", the joined text is empty and the root must be returned
  // explicitly.
  if (clean.empty()) return "/";
  if (path.ends_with('/')) clean += '/';
  return clean;
}

net::FrontDecision frontOf(const net::HttpRequest& request, std::uint16_t port) {
  const std::string host = utf8::ToLower(request.headers.get("Host").value_or(""));
  if (host != fmt::format("127.0.0.1:{}", port) && host != fmt::format("localhost:{}", port))
    return {emptyReply(403), {}};
  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));
  if (const std::string clean = cleanURLPath(path); clean != path) {
    net::HttpResponse moved = emptyReply(301);
    // The query is put back behind the cleaned path: "/a/../ping?x=1" is sent on to "/ping?x=1".
    moved.headers.set("Location", clean + std::string(target.substr(path.size())));
    return {std::move(moved), {}};
  }
  return {};
}

Router::Router(net::HttpServer& server, const UserContextMap& users, zx::log::Entry log, std::string mode)
    : server_(server), users_(users), log_(std::move(log)), mode_(std::move(mode)) {}

net::RouteOptions Router::routeOptions(bool cheap) const {
  return {.front = [this](const net::HttpRequest& http) { return middleware(http, log_); }, .inline_handler = cheap};
}

void Router::register_(const std::string& endpoint, handlerFunc handler, const std::string& method, bool cheap) {
  server_.Handle(
      method, endpoint,
      [this, endpoint, handler = std::move(handler)](const net::HttpRequest& http) -> net::HttpResponse {
        net::HttpResponse w{200, {}, {}, {}};
        const Request r = readRequest(http, http.ctx);
        httpResult result = handler(w, r, users_, log_);
        // Covers a handler that reports 400 or 500 without an error, so that the reply still has a
        // text.
        const zx::Error err = result.err.value_or(zx::Error("unknown error"));
        if (result.status == 400) {
          log_.WithError(err).Error("[HTTP] Bad request");
          // The reply is replaced as a whole, so nothing that the handler wrote before failing
          // goes out.
          w = errorReply(400, err);
        } else if (result.status == 500) {
          log_.WithError(err).Error("[HTTP] Internal server error");
          w = errorReply(500, err);
        } else {
          log_.WithField("status", result.status)
              .WithField("endpoint", endpoint)
              .Info("[HTTP] Request handled successfully");
          // Without an error w goes out as the handler left it; result.status alone does not
          // change the reply's status.
          if (result.status != 200 && result.err) w = errorReply(result.status, *result.err);
        }
        return w;
      },
      routeOptions(cheap));
}

bool Router::prod() const { return mode_ == drivehttp::ModeProd.name; }

void Router::handleRaw(const std::string& endpoint, net::Handler handler) {
  // With "*" an OPTIONS request reaches the middleware; on a PUT route the server answers it 405
  // before that.
  server_.Handle("*", endpoint, std::move(handler), routeOptions(false));
}

void markServerStarted() {
  std::int64_t unset = 0;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The exchange succeeds only while the value is still 0, so a second router or a repeated call
  // keeps the first time.
  serverStartedAt.compare_exchange_strong(unset, now);
}

std::int64_t ServerStartedAt() { return serverStartedAt.load(); }

std::unique_ptr<Router> NewRouter(net::HttpServer& server, const UserContextMap& users, const zx::log::Entry& log,
                                  const std::string& mode) {
  auto router = std::make_unique<Router>(server, users, log, mode);
  registerHandlers(*router);
  markServerStarted();
  registerTelemetryUIHandlers(*router, log);
  return router;
}

}  // namespace zx::skyfold::httpserver
