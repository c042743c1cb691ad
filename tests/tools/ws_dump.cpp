// Dials a WebSocket and prints every message it receives as one line on standard output: its
// type ("text" or "binary"), a space and its bytes in hexadecimal ("binary" alone for an empty
// message). "connected" goes to standard error once the upgrade is done, and the reason the
// connection ended after it; a refused dial ends with status 1.
//
//   ws_dump URL [--origin ORIGIN]

#include <cstdio>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/hex.hpp"
#include "common/net/websocket.hpp"

int main(int argc, char** argv) {
  CLI::App app{"print the messages of a WebSocket"};
  std::string url, origin;
  app.add_option("url", url, "ws:// address")->required();
  app.add_option("--origin", origin, "an Origin header for the upgrade request");
  CLI11_PARSE(app, argc, argv);

  zx::net::WsDialOptions options;
  if (!origin.empty()) options.headers.emplace_back("Origin", origin);
  auto conn = zx::net::ws_dial(url, options);
  if (!conn) {
    fmt::print(stderr, "ws_dump: {}\n", conn.error().message());
    return 1;
  }
  fmt::print(stderr, "connected\n");
  std::fflush(stderr);
  while (true) {
    auto m = (*conn)->read_message();
    if (!m) {
      fmt::print(stderr, "closed: {}\n", m.error().message());
      return 0;
    }
    const char* type = m->type == zx::net::kWsText ? "text" : "binary";
    if (m->data.empty()) fmt::print("{}\n", type);
    else fmt::print("{} {}\n", type, zx::hex::encode(m->data));
    std::fflush(stdout);
  }
}
