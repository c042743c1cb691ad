// com_explorer: what Explorer asks of a class that a local server serves, by hand and for tests.
// Each command activates the class in the process that serves it and prints the answer as JSON
// ("hr", and what the call gave); it ends with 0 when the call succeeded, 1 when it answered a
// failure (REGDB_E_CLASSNOTREG when no process serves the class), 2 when it could not be made.
//   com_explorer item-properties --clsid ID PATH   GetItemProperties of the item's custom states
//   com_explorer status-ui --clsid ID SYNC_ROOT_ID  GetStatusUISource of the status-UI factory
// --iid names the interface asked of CreateInstance in place of the command's own.

#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "platform/com/local_activation.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/guid_text.hpp"
#include "platform/winrt/ids.hpp"

namespace {

namespace com = zx::platform::com;
namespace win32 = zx::platform::win32;

struct Command {
  std::string clsid;
  std::string iid;
  std::string argument;
};

CLI::App* AddCommand(CLI::App& app, const char* name, const char* about, const char* argument, Command& c) {
  auto* sub = app.add_subcommand(name, about);
  sub->add_option("--clsid", c.clsid, "the class id, braced")->required();
  sub->add_option("--iid", c.iid, "the interface asked of CreateInstance");
  sub->add_option(argument, c.argument)->required();
  return sub;
}

// Text that does not read as an id reads as the null id, which names no class or interface.
bool IsId(const std::string& text) { return !com::SameId(win32::GUIDFromString(text), com::GUID{}); }

int Run(const Command& c, com::local::Method method, const com::IID& defaultIID) {
  for (const auto& id : {c.clsid, c.iid}) {
    if (!id.empty() && !IsId(id)) {
      std::fprintf(stderr, "com_explorer: not an id: %s\n", id.c_str());
      return 2;
    }
  }
  com::local::Request request{.clsid = win32::GUIDFromString(c.clsid),
                              .iid = c.iid.empty() ? defaultIID : win32::GUIDFromString(c.iid),
                              .method = method,
                              .argument = c.argument};
  auto answer = com::local::Call(request);
  if (!answer) {
    std::fprintf(stderr, "com_explorer: %s\n", answer.error().message().c_str());
    return 2;
  }
  std::printf("%s\n", com::local::AnswerJson(*answer).c_str());
  return win32::FAILED(answer->hr) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Explorer's calls to a local COM server"};
  app.require_subcommand(1);
  Command properties, status;
  auto* itemProperties =
      AddCommand(app, "item-properties", "the custom states of an item", "path", properties);
  auto* statusUI = AddCommand(app, "status-ui", "the status UI of a sync root", "sync-root-id", status);
  CLI11_PARSE(app, argc, argv);
  namespace rt = zx::platform::winrt;
  if (itemProperties->parsed()) {
    return Run(properties, com::local::Method::GetItemProperties, rt::IID_IStorageProviderItemPropertySource);
  }
  if (statusUI->parsed()) {
    return Run(status, com::local::Method::GetStatusUISource, rt::IID_IStorageProviderStatusUISourceFactory);
  }
  return 2;
}
