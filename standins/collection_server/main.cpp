// The stand-in collection server as a program: serves "/collection_ws" on a loopback port and
// its per-user HTTP interface on another, and prints both ports once they listen. With a TLS
// folder it makes a test certificate there and serves wss:// and https:// too. Both sides know
// the same users and devices: a test user registered over HTTP signs on the WebSocket. Ends on
// SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>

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
  std::string tlsDir;
  app.add_option("--tls-dir", tlsDir, "make a test certificate in this folder and serve wss:// and https:// with it");
  CLI11_PARSE(app, argc, argv);

  auto keys = std::make_shared<zx::collserver::KeyDirectory>();
  if (!world.empty()) {
    auto loaded = zx::collserver::KeyDirectory::FromWorldFile(world);
    if (!loaded) {
      fmt::print(stderr, "collection_server: {}\n", loaded.error().message());
      return 1;
    }
    *keys = std::move(*loaded);
  }
  std::optional<zx::collserver::TestCertificate> certificate;
  if (!tlsDir.empty()) {
    auto made = zx::collserver::MakeTestCertificate(tlsDir);
    if (!made) {
      fmt::print(stderr, "collection_server: {}\n", made.error().message());
      return 1;
    }
    certificate = std::move(*made);
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  zx::collserver::BackendOptions backendOptions;
  backendOptions.port = static_cast<std::uint16_t>(backendPort);
  backendOptions.testRoutes = mode != "prod";
  if (certificate) {
    backendOptions.tlsCertFile = certificate->certFile;
    backendOptions.tlsKeyFile = certificate->keyFile;
  }
  auto backend = zx::collserver::BackendServer::Start(keys, backendOptions);
  if (!backend) {
    fmt::print(stderr, "collection_server: {}\n", backend.error().message());
    return 1;
  }
  auto server = zx::collserver::CollectionServer::Start(keys, static_cast<std::uint16_t>(port));
  if (!server) {
    fmt::print(stderr, "collection_server: {}\n", server.error().message());
    return 1;
  }
  if (certificate) {
    if (auto st = (*server)->ServeTLS(*certificate); !st) {
      fmt::print(stderr, "collection_server: {}\n", st.error().message());
      return 1;
    }
  }
  fmt::print("listening on 127.0.0.1:{}\n", (*server)->Port());
  if (certificate) {
    fmt::print("tls listening on {}\n", (*server)->TLSURL());
    fmt::print("certificate {}\n", certificate->certFile);
  }
  fmt::print("backend listening on 127.0.0.1:{}\n", (*backend)->Port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  (*server)->Stop();
  (*backend)->Stop();
  return 0;
}
