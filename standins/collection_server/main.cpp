// The stand-in collection server as a program: serves "/collection_ws" on a loopback port and
// its per-user HTTP interface on another, and prints both ports once they listen. Ends on
// SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "standins/collection_server/backend_server.hpp"
#include "standins/collection_server/server.hpp"

int main(int argc, char** argv) {
  CLI::App app{"stand-in collection server"};
  int port = 0;
  std::string world;
  app.add_option("--port", port, "loopback port (0 picks a free one)");
  int backendPort = 0;
  std::string mode = "local";
  app.add_option("--backend-port", backendPort, "loopback port of the HTTP interface (0 picks a free one)");
  app.add_option("--mode", mode, "the deployment's mode; every mode but prod serves the test-user routes");
  app.add_option("--world", world, "the crypto-service stand-in's world file with users, devices and keys");
  CLI11_PARSE(app, argc, argv);

  zx::collserver::KeyDirectory keys;
  if (!world.empty()) {
    auto loaded = zx::collserver::KeyDirectory::FromWorldFile(world);
    if (!loaded) {
      fmt::print(stderr, "collection_server: {}\n", loaded.error().message());
      return 1;
    }
    keys = std::move(*loaded);
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  zx::collserver::BackendOptions backendOptions;
  backendOptions.port = static_cast<std::uint16_t>(backendPort);
  backendOptions.testRoutes = mode != "prod";
  auto backend = zx::collserver::BackendServer::Start(std::make_shared<zx::collserver::KeyDirectory>(keys), backendOptions);
  if (!backend) {
    fmt::print(stderr, "collection_server: {}\n", backend.error().message());
    return 1;
  }
  auto server = zx::collserver::CollectionServer::Start(std::move(keys), static_cast<std::uint16_t>(port));
  if (!server) {
    fmt::print(stderr, "collection_server: {}\n", server.error().message());
    return 1;
  }
  fmt::print("listening on 127.0.0.1:{}\n", (*server)->Port());
  fmt::print("backend listening on 127.0.0.1:{}\n", (*backend)->Port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  (*server)->Stop();
  (*backend)->Stop();
  return 0;
}
