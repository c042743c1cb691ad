#pragma once

// For tests: a stand-in for the provider's loopback routes that the shell extension calls,
// answering as the test picks and keeping every request it was sent.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/http_server.hpp"

namespace zx::shell_extension::testing {

struct Seen {
  std::string route;
  std::string body;
  std::string contentType, contentLength, host, agent;
  bool origin = false;
  std::string method;
};

class RouteServer {
 public:
  // `ping` answers PUT "/ping"; the shell-extension routes answer what Answer set last; any other
  // request is kept too, and answered 404.
  explicit RouteServer(net::HttpResponse ping = net::HttpResponse::Text(200, "pong")) {
    auto keep = [this](const net::HttpRequest& r) {
      std::lock_guard lock(mu_);
      seen_.push_back({r.path, std::string(r.body_bytes()), std::string(r.headers.get("Content-Type").value_or("")),
                       std::string(r.headers.get("Content-Length").value_or("-")),
                       std::string(r.headers.get("Host").value_or("")),
                       std::string(r.headers.get("User-Agent").value_or("")), r.headers.get("Origin").has_value(),
                       r.method});
    };
    server_.Handle("PUT", "/ping", [keep, ping](const net::HttpRequest& r) {
      keep(r);
      return ping;
    });
    server_.Handle("PUT", "/shellextension/*", [this, keep](const net::HttpRequest& r) {
      keep(r);
      std::lock_guard lock(mu_);
      return answer_;
    });
    server_.Handle("*", "/*", [keep](const net::HttpRequest& r) {
      keep(r);
      return net::HttpResponse::Text(404, "not found");
    });
    EXPECT_TRUE(server_.Start().has_value());
  }
  std::uint16_t port() const { return server_.port(); }
  void Answer(net::HttpResponse r) {
    std::lock_guard lock(mu_);
    answer_ = std::move(r);
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  net::HttpResponse answer_ = net::HttpResponse::Json(200, "{}");
  net::HttpServer server_;
};

}  // namespace zx::shell_extension::testing
