// cfdemo: a sync provider that mirrors a folder into a sync root on demand.
//   cfdemo serve <root> <source folder>   registers and connects the root until stopped

#include <signal.h>

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "platform/cfapi/demo/demo_provider.hpp"

int main(int argc, char** argv) {
  CLI::App app{"A sync provider for the cloud-files stand-in"};
  app.require_subcommand(1);
  zx::platform::cfapi::demo::DemoProvider::Options options;
  auto* serve = app.add_subcommand("serve", "mirror a source folder into a sync root on demand");
  serve->add_option("root", options.root)->required();
  serve->add_option("source", options.source)->required();
  serve->add_option("--user", options.user, "the user id the root is registered with");
  CLI11_PARSE(app, argc, argv);

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts, so all inherit it

  auto provider = zx::platform::cfapi::demo::DemoProvider::Start(options);
  if (!provider) {
    std::fprintf(stderr, "cfdemo: %s\n", provider.error().message().c_str());
    return 1;
  }
  std::printf("serving %s\n", options.root.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (*provider)->Stop();
  return 0;
}
