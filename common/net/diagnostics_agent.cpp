/*
 * Serves the stacks of all threads from a small HTTP server on loopback. Start checks the address,
 * installs the request check and the route, listens to learn the port, fills in the accepted hosts
 * and only then starts serving.
 */
#include "common/net/diagnostics_agent.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/net/http_server.hpp"
#include "common/thread_stacks.hpp"
#include "common/utf8.hpp"

namespace zx::net {
namespace {

bool isLoopback(const std::string& host) { return host.starts_with("127.") || host == "::1"; }

HttpResponse refused() { return HttpResponse::Text(403, "forbidden\n"); }

}  // namespace

Result<std::unique_ptr<DiagnosticsAgent>> DiagnosticsAgent::Start(DiagnosticsAgentOptions options) {
  if (!isLoopback(options.address))
    return fail(fmt::format("refusing to serve diagnostics on {}: not a loopback address", options.address));
  std::unique_ptr<DiagnosticsAgent> agent(new DiagnosticsAgent());
  HttpServerOptions o;
  o.address = options.address;
  o.port = options.port;
  o.handler_threads = 1;
  o.max_handler_threads = 2;
  o.body_limit = 1024;
  // The hosts are known once the port is; nothing is served before then.
  auto hosts = std::make_shared<std::vector<std::string>>();
  // Capturing the shared pointer keeps the host list alive after Start returns, and lets it be
  // filled after this check is installed.
  o.front = [hosts](const HttpRequest& req) {
    FrontDecision d;
    auto host = req.headers.get("Host");
    if (!host || std::find(hosts->begin(), hosts->end(), utf8::ToLower(*host)) == hosts->end() ||
        req.headers.get("Origin"))
      d.answer = refused();
    return d;
  };
  agent->http_ = std::make_unique<HttpServer>(o);
  agent->http_->Handle("GET", "/stacks", [](const HttpRequest&) { return HttpResponse::Text(200, AllThreadStacks()); });
  // An early return destroys the agent, whose destructor calls Stop on a server that was never
  // started.
  if (auto st = agent->http_->Listen(); !st) return fail(st.error());
  const auto port = agent->http_->port();
  // An IPv6 address needs brackets to set its colons apart from the port's: "::1" with port 8080
  // becomes "[::1]:8080", the form a Host header has too.
  const std::string host = options.address.find(':') == std::string::npos ? options.address : "[" + options.address + "]";
  agent->address_ = fmt::format("{}:{}", host, port);
  *hosts = {agent->address_, fmt::format("localhost:{}", port)};
  if (auto st = agent->http_->Start(); !st) return fail(st.error());
  return agent;
}

DiagnosticsAgent::~DiagnosticsAgent() { Stop(); }

void DiagnosticsAgent::Stop() {
  if (http_) http_->Stop();
}

}  // namespace zx::net
