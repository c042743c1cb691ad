// com_explorer: what Explorer asks of a class that a local server serves, by hand and for tests.
// Each command activates the class in the process that serves it (starting its registered
// server when none does) and prints the answer; it ends with 0 when the call succeeded, 1 when
// it answered a failure (REGDB_E_CLASSNOTREG when no process serves the class), 2 when it could
// not be made.
//   com_explorer item-properties --clsid ID PATH   GetItemProperties of the item's custom states
//   com_explorer status-ui --clsid ID SYNC_ROOT_ID  GetStatusUISource of the status-UI factory
//   com_explorer menu --clsid ID PATH...            the context-menu command's state for the
//                                                   selection ("state N"), then one
//                                                   "title<TAB>canonical name" line per sub-command
//   com_explorer invoke --clsid ID TITLE PATH...    runs the sub-command of that title
//   com_explorer create --clsid ID --iid IID        only CreateInstance; prints the HRESULT
//   com_explorer copyhook --lib LIB STEP...        loads the in-process copy-hook server LIB and
//                                                   runs the steps on it, one answer line each
//                                                   (platform/shell/copy_hook_host.hpp)
// --iid names the interface asked of CreateInstance in place of the command's own.

#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "platform/com/local_activation.hpp"
#include "platform/shell/copy_hook_host.hpp"
#include "platform/shell/explorer_command.hpp"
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
  std::vector<std::string> paths;
};

CLI::App* AddCommand(CLI::App& app, const char* name, const char* about, Command& c) {
  auto* sub = app.add_subcommand(name, about);
  sub->add_option("--clsid", c.clsid, "the class id, braced")->required();
  sub->add_option("--iid", c.iid, "the interface asked of CreateInstance");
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
                              .argument = c.argument,
                              .paths = c.paths,
                              .title = c.argument};
  auto answer = com::local::Call(request);
  if (!answer) {
    std::fprintf(stderr, "com_explorer: %s\n", answer.error().message().c_str());
    return 2;
  }
  if (method == com::local::Method::Menu && answer->failedCall.empty() && !win32::FAILED(answer->hr)) {
    std::printf("state %u\n", answer->state);
    for (const auto& sub : answer->subCommands) std::printf("%s\t%s\n", sub.title.c_str(), sub.canonicalName.c_str());
  } else if (method == com::local::Method::Create || method == com::local::Method::InvokeSubCommand) {
    std::printf("0x%08X\n", static_cast<unsigned>(answer->hr));
  } else {
    std::printf("%s\n", com::local::AnswerJson(*answer).c_str());
  }
  return win32::FAILED(answer->hr) ? 1 : 0;
}

int RunCopyHook(const std::string& library, const std::vector<std::string>& steps) {
  std::string out;
  auto status = zx::platform::shell::RunCopyHookSteps(library, steps, out);
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);  // the answers before the failure come first
  if (!status) {
    std::fprintf(stderr, "com_explorer: %s\n", status.error().message().c_str());
    return 2;
  }
  return *status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Explorer's calls to a local COM server"};
  app.require_subcommand(1);
  Command properties, status, menu, invoke, create;
  auto* itemProperties = AddCommand(app, "item-properties", "the custom states of an item", properties);
  itemProperties->add_option("path", properties.argument)->required();
  auto* statusUI = AddCommand(app, "status-ui", "the status UI of a sync root", status);
  statusUI->add_option("sync-root-id", status.argument)->required();
  auto* menuCommand = AddCommand(app, "menu", "the context-menu command's entry for a selection", menu);
  menuCommand->add_option("paths", menu.paths)->required();
  auto* invokeCommand = AddCommand(app, "invoke", "one sub-command of the entry run on a selection", invoke);
  invokeCommand->add_option("title", invoke.argument)->required();
  invokeCommand->add_option("paths", invoke.paths)->required();
  auto* createCommand = AddCommand(app, "create", "only the creation of an object of the class", create);
  std::string library;
  std::vector<std::string> steps;
  auto* copyHook = app.add_subcommand("copyhook", "the steps of Explorer's calls on an in-process copy hook");
  copyHook->add_option("--lib", library, "the library that serves the copy hook")->required();
  copyHook->add_option("steps", steps, "classobject CLSID IID, create, callback OP SRC DST, lock, unlock, release, "
                                       "canunload, register, unregister");
  CLI11_PARSE(app, argc, argv);
  if (copyHook->parsed()) return RunCopyHook(library, steps);
  namespace rt = zx::platform::winrt;
  using com::local::Method;
  if (itemProperties->parsed()) return Run(properties, Method::GetItemProperties, rt::IID_IStorageProviderItemPropertySource);
  if (statusUI->parsed()) return Run(status, Method::GetStatusUISource, rt::IID_IStorageProviderStatusUISourceFactory);
  if (menuCommand->parsed()) return Run(menu, Method::Menu, zx::platform::shell::IID_IExplorerCommand);
  if (invokeCommand->parsed()) return Run(invoke, Method::InvokeSubCommand, zx::platform::shell::IID_IExplorerCommand);
  if (createCommand->parsed()) return Run(create, Method::Create, zx::platform::shell::IID_IExplorerCommand);
  return 2;
}
