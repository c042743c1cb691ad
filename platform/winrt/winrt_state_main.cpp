// winrt_state: what this machine's storage-provider registry holds, for people and tests.
//   winrt_state list   prints the registered sync roots as JSON, keyed by member name

#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "platform/winrt/state.hpp"

int main(int argc, char** argv) {
  CLI::App app{"The storage-provider registry of this machine"};
  app.require_subcommand(1);
  auto* list = app.add_subcommand("list", "print the registered sync roots as JSON");
  CLI11_PARSE(app, argc, argv);
  if (list->parsed()) {
    auto state = zx::platform::winrt::LoadRegistry();
    if (!state) {
      std::fprintf(stderr, "winrt_state: %s\n", state.error().message().c_str());
      return 1;
    }
    std::cout << zx::platform::winrt::SyncRootsJson(state->SyncRoots).dump(2) << "\n";
  }
  return 0;
}
