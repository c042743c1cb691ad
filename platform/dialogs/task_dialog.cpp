/*
 * Records task dialog calls instead of showing them and answers each from settings held in one
 * process-wide state. Tests set the answer through the testing functions and read the recorded
 * calls back. The mutex in that state guards every access, so dialogs may be raised from several
 * threads.
 */
#include "platform/dialogs/task_dialog.hpp"

#include <mutex>

#include "platform/win32/error.hpp"
#include "platform/win32/library.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::dialogs {
namespace {

struct State {
  std::mutex mu;
  std::vector<testing::ShownDialog> shown;
  int button = IDOK;
  // Any nonzero value takes precedence over the button.
  HRESULT failure = 0;
  HWND foreground = reinterpret_cast<HWND>(std::uintptr_t{0x10010});
};

State& TheState() {
  // Allocated once and never deleted, so calls made during static destruction still find it.
  static State* state = new State;
  return *state;
}

// Null and text that cannot be converted both become empty, which is why has_content is recorded
// separately.
std::string Text(LPCWSTR wide) { return wide == nullptr ? std::string() : win32::FromWide(wide).value_or(std::string()); }

}  // namespace

HRESULT TaskDialogIndirect(const TASKDIALOGCONFIG* pTaskConfig, int* pnButton, int* pnRadioButton,
                           BOOL* pfVerificationFlagChecked) {
  // The size is checked before any other field is read.
  if (pTaskConfig == nullptr || pTaskConfig->cbSize != sizeof(TASKDIALOGCONFIG)) return win32::E_INVALIDARG;
  testing::ShownDialog shown;
  shown.owner = pTaskConfig->hwndParent;
  shown.flags = pTaskConfig->dwFlags;
  shown.common_buttons = pTaskConfig->dwCommonButtons;
  shown.title = Text(pTaskConfig->pszWindowTitle);
  // Kept as a number and never read as text, since it may be a resource value such as 0xFFFC
  // rather than a real pointer.
  shown.main_icon = reinterpret_cast<std::uintptr_t>(pTaskConfig->pszMainIcon);
  shown.main_instruction = Text(pTaskConfig->pszMainInstruction);
  shown.has_content = pTaskConfig->pszContent != nullptr;
  shown.content = Text(pTaskConfig->pszContent);
  auto& state = TheState();
  std::lock_guard lock(state.mu);
  // A set failure leaves before the push, so the call is not recorded and the caller's outputs
  // stay untouched.
  if (state.failure != 0) return state.failure;
  state.shown.push_back(std::move(shown));
  if (pnButton != nullptr) *pnButton = state.button;
  if (pnRadioButton != nullptr) *pnRadioButton = 0;
  if (pfVerificationFlagChecked != nullptr) *pfVerificationFlagChecked = win32::FALSE;
  return win32::S_OK;
}

void UseCommonControls6() {
  static std::once_flag once;
  // Repeated calls register the export table once.
  std::call_once(once, [] {
    static const win32::Export exports[] = {win32::ExportOf("TaskDialogIndirect", &TaskDialogIndirect)};
    win32::RegisterSystemLibrary(u"comctl32.dll", exports);
  });
}

HWND GetForegroundWindow() {
  auto& state = TheState();
  std::lock_guard lock(state.mu);
  return state.foreground;
}

namespace testing {

std::vector<ShownDialog> ShownDialogs() {
  auto& state = TheState();
  std::lock_guard lock(state.mu);
  // Returns a copy made under the lock, so later dialogs do not alter the caller's list.
  return state.shown;
}

void ClearShownDialogs() {
  auto& state = TheState();
  std::lock_guard lock(state.mu);
  state.shown.clear();
}

void AnswerDialogs(int button, HRESULT failure) {
  auto& state = TheState();
  std::lock_guard lock(state.mu);
  // Both values stay until the next call; leaving out the failure resets it to 0 and so ends an
  // earlier one.
  state.button = button;
  state.failure = failure;
}

void SetForegroundWindow(HWND window) {
  auto& state = TheState();
  std::lock_guard lock(state.mu);
  state.foreground = window;
}

}  // namespace testing

}  // namespace zx::platform::dialogs
