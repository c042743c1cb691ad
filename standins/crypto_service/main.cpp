// The local crypto service stand-in: creates world files and serves a world on a loopback port.

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <string>
#include <vector>

#include "common/block_buffers.hpp"
#include "standins/crypto_service/service.hpp"

int main(int argc, char** argv) {
  zx::KeepBlockBuffersInHeap();
  using namespace zx::cryptoservice;
  CLI::App app{"Local crypto service stand-in"};
  app.require_subcommand(1);
  // Arguments nobody takes are gathered, so that an unknown flag is named before any other
  // complaint (a missing subcommand or option) could hide it.
  app.allow_extras();

  std::string out, org;
  std::vector<std::string> users;
  auto* init = app.add_subcommand("init-world", "write a world of demo users, each with one device");
  init->add_option("--out", out, "the world file to write")->required();
  init->add_option("--user", users, "a demo user's id (e-mail form); may be given more than once")
      ->default_val(std::vector<std::string>{"demo@zembrix.test"});
  init->add_option("--org", org, "put every user into this organisation, with an admin group and its key");
  bool hybrid = false;
  init->add_flag("--hybrid", hybrid, "give the user key hybrid halves instead of X25519 and Ed25519 ones");

  ServiceOptions options;
  auto* serve = app.add_subcommand("serve", "serve a world's users on a loopback port");
  serve->add_option("--world", options.worldPath, "the world file")->required();
  serve->add_option("--address", options.address, "the loopback address to listen on");
  int port = 0;
  serve->add_option("--port", port, "the port; 0 picks a free one")->check(CLI::Range(0, 65535));
  serve->add_flag("--test-hooks", options.testHooks, "serve the control routes for tests under /_test/");

  std::optional<CLI::ParseError> parseError;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    parseError = e;
  }
  if (auto extra = app.remaining(true); !extra.empty()) {
    std::cerr << "unknown argument " << extra.front() << "\nRun with --help for more information.\n";
    return 2;
  }
  if (parseError) return app.exit(*parseError);
  options.port = static_cast<std::uint16_t>(port);
  // Only the control routes show the program's requests: without them each body would be copied
  // for nobody.
  options.recordRequests = options.testHooks;

  if (*init) {
    auto world = MakeWorld(users, org, hybrid);
    if (!world) {
      std::cerr << "init-world: " << world.error().message() << "\n";
      return 1;
    }
    if (auto saved = SaveWorld(*world, out); !saved) {
      std::cerr << "init-world: " << saved.error().message() << "\n";
      return 1;
    }
    for (const auto& user : users) std::cout << "wrote " << out << " with user " << user << "\n";
    return 0;
  }

  // Termination signals are taken by sigwait below, never by a handler on a server thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto service = CryptoService::FromWorldFile(options);
  if (!service) {
    std::cerr << "serve: " << service.error().message() << "\n";
    return 1;
  }
  if (auto started = (*service)->Start(); !started) {
    std::cerr << "serve: " << started.error().message() << "\n";
    return 1;
  }
  std::cout << "crypto_service listening on " << (*service)->base_url() << std::endl;
  int sig = 0;
  sigwait(&stopSignals, &sig);
  (*service)->Stop();
  return 0;
}
