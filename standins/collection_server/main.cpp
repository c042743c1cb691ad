// The stand-in collection server as a program: serves "/collection_ws" on a loopback port with
// every collection, node and block method, its per-user HTTP interface on another, and block
// download addresses on a third, and prints them once they listen. With a TLS
// folder it makes a test certificate there and serves wss:// and https:// too. Both sides know
// the same users and devices: a test user registered over HTTP signs on the WebSocket. With a
// state file it comes back after a restart with everything it held. Ends on
// SIGINT or SIGTERM, within --stop-limit seconds (5 unless set) even when a worker never stops.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/block_buffers.hpp"
#include "standins/collection_server/blocks_handlers.hpp"
#include "standins/collection_server/server.hpp"
#include "standins/collection_server/stand_in.hpp"

int main(int argc, char** argv) {
  zx::KeepBlockBuffersInHeap();
  CLI::App app{"stand-in collection server"};
  int port = 0;
  std::string world;
  app.add_option("--port", port, "loopback port (0 picks a free one)")->check(CLI::Range(0, 65535));
  int backendPort = 0;
  std::string mode = "local";
  app.add_option("--backend-port", backendPort, "loopback port of the HTTP interface (0 picks a free one)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--mode", mode, "the deployment's mode; every mode but prod serves the test-user routes");
  app.add_option("--world", world, "the crypto-service stand-in's world file with users, devices and keys");
  std::string tlsDir;
  app.add_option("--tls-dir", tlsDir, "make a test certificate in this folder and serve wss:// and https:// with it");
  std::string stateFile;
  app.add_option("--state-file", stateFile,
                 "keep what the server holds in this file across restarts (created when missing)");
  int stopLimit = 5;
  app.add_option("--stop-limit", stopLimit, "seconds the workers get to stop before the program exits anyway")
      ->check(CLI::Range(1, 3600));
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
  std::optional<zx::standins::tls::TestCertificate> certificate;
  std::string certFile;
  if (!tlsDir.empty()) {
    auto made = zx::standins::tls::MakeTestCertificate(tlsDir);
    if (!made) {
      fmt::print(stderr, "collection_server: {}\n", made.error().message());
      return 1;
    }
    certFile = made->certFile;
    certificate = std::move(*made);
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  zx::collserver::StandInOptions options;
  options.port = static_cast<std::uint16_t>(port);
  options.backend.port = static_cast<std::uint16_t>(backendPort);
  options.backend.testRoutes = mode != "prod";
  options.certificate = std::move(certificate);
  options.stateFile = stateFile;
  auto standIn = zx::collserver::StandIn::Start(keys, std::move(options));
  if (!standIn) {
    fmt::print(stderr, "collection_server: {}\n", standIn.error().message());
    return 1;
  }
  auto& server = (*standIn)->Server();
  // Frames are kept for tests that hold the server in their own process; here nobody reads them.
  server.RecordFrames(false);
  fmt::print("listening on 127.0.0.1:{}\n", server.Port());
  if (!server.TLSURL().empty()) {
    fmt::print("tls listening on {}\n", server.TLSURL());
    fmt::print("certificate {}\n", certFile);
  }
  fmt::print("backend listening on 127.0.0.1:{}\n", (*standIn)->Backend().Port());
  fmt::print("blocks listening on {}\n", (*standIn)->Blocks().BaseURL());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  // A worker caught in a handler must not keep the program alive past its stop signal.
  // The promise goes with the thread, which may still be inside set_value when main returns.
  std::promise<void> stopped;
  auto done = stopped.get_future();
  std::thread([&standIn, stopped = std::move(stopped)]() mutable {
    (*standIn)->Stop();
    stopped.set_value();
  }).detach();
  if (done.wait_for(std::chrono::seconds(stopLimit)) != std::future_status::ready) {
    fmt::print(stderr, "collection_server: workers did not stop within {} s; exiting anyway\n", stopLimit);
    std::fflush(stderr);
    std::_Exit(1);
  }
  return 0;
}
