// Explorer's calls on a context-menu command that a local server serves: the entry's state and
// sub-commands for a selection, and one sub-command run on it. The anchor keeps the handlers in
// every program that links the package.

#include <optional>
#include <string>
#include <vector>

#include "platform/com/local_server.hpp"
#include "platform/shell/explorer_command.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/guid_text.hpp"
#include "platform/win32/wide.hpp"

extern "C" const int zx_shell_explorer_calls = 0;

namespace zx::platform::shell {
namespace {

using ExplorerAnswer = com::local::Answer;
using com::local::Method;
using com::local::Request;

IShellItemArray* SelectionOf(const Request& request) {
  std::vector<std::optional<std::u16string>> paths;
  for (const auto& p : request.paths) paths.push_back(win32::ToWide(p));
  return ShellItemArrayOf(paths);
}

std::string TitleOf(IExplorerCommand* command) {
  LPWSTR title = nullptr;
  if (win32::FAILED(command->GetTitle(nullptr, &title)) || title == nullptr) return {};
  std::string text = win32::FromWideLossy(title);
  com::CoTaskMemFree(title);
  return text;
}

// GetState as Explorer asks it (may be slow), then the sub-commands; `run` picks one to invoke.
ExplorerAnswer Walk(void* iface, const Request& request, bool run) {
  auto* command = static_cast<IExplorerCommand*>(iface);
  IShellItemArray* items = SelectionOf(request);
  ExplorerAnswer answer{.method = run ? Method::InvokeSubCommand : Method::Menu};
  EXPCMDSTATE state = ECS_HIDDEN;
  answer.hr = command->GetState(items, win32::TRUE, &state);
  answer.state = state;
  IEnumExplorerCommand* list = nullptr;
  if (!win32::FAILED(answer.hr)) answer.hr = command->EnumSubCommands(&list);
  bool ran = false;
  if (!win32::FAILED(answer.hr) && list != nullptr) {
    IExplorerCommand* sub = nullptr;
    while (list->Next(1, &sub, nullptr) == win32::S_OK && sub != nullptr) {
      com::GUID name{};
      sub->GetCanonicalName(&name);
      std::string title = TitleOf(sub);
      if (run && !ran && title == request.title) {
        answer.hr = sub->Invoke(items, nullptr);
        ran = true;
      }
      answer.subCommands.push_back({std::move(title), win32::GUIDToString(name)});
      sub->Release();
    }
    list->Release();
  }
  items->Release();
  if (run && !ran && !win32::FAILED(answer.hr)) answer = ExplorerAnswer{.hr = win32::E_INVALIDARG, .failedCall = "Invoke"};
  return answer;
}

ExplorerAnswer MenuOf(void* iface, const Request& request) { return Walk(iface, request, false); }
ExplorerAnswer InvokeOne(void* iface, const Request& request) { return Walk(iface, request, true); }

const bool kExplorerCallsRegistered = [] {
  com::RegisterMethodHandler(Method::Menu, &MenuOf);
  com::RegisterMethodHandler(Method::InvokeSubCommand, &InvokeOne);
  return true;
}();

}  // namespace
}  // namespace zx::platform::shell
