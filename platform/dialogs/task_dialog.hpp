#pragma once

// comctl32's task dialog. Its TaskDialogIndirect exists only for programs that declare version 6
// of the common controls in their manifest (UseCommonControls6 stands for that declaration);
// otherwise comctl32.dll loads without it. No window is shown: each call is recorded, and it
// answers IDOK, or the button or failure a test set.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/types.hpp"

namespace zx::platform::dialogs {

using win32::BOOL;
using win32::DWORD;
using win32::HRESULT;
using win32::LPCWSTR;
using UINT = std::uint32_t;
using HWND = void*;
using HINSTANCE = void*;
using HICON = void*;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

inline constexpr DWORD TDF_ALLOW_DIALOG_CANCELLATION = 0x0008;
inline constexpr DWORD TDCBF_OK_BUTTON = 0x0001;
// Icon resources, given in place of a string pointer.
inline constexpr std::uintptr_t TD_WARNING_ICON = 0xFFFF;
inline constexpr std::uintptr_t TD_ERROR_ICON = 0xFFFE;
inline constexpr std::uintptr_t TD_INFORMATION_ICON = 0xFFFD;
inline constexpr std::uintptr_t TD_SHIELD_ICON = 0xFFFC;

#pragma pack(push, 1)
struct TASKDIALOGCONFIG {
  UINT cbSize;
  HWND hwndParent;
  HINSTANCE hInstance;
  DWORD dwFlags;
  DWORD dwCommonButtons;
  LPCWSTR pszWindowTitle;
  union {
    HICON hMainIcon;
    LPCWSTR pszMainIcon;
  };
  LPCWSTR pszMainInstruction;
  LPCWSTR pszContent;
  UINT cButtons;
  const void* pButtons;
  int nDefaultButton;
  UINT cRadioButtons;
  const void* pRadioButtons;
  int nDefaultRadioButton;
  LPCWSTR pszVerificationText;
  LPCWSTR pszExpandedInformation;
  LPCWSTR pszExpandedControlText;
  LPCWSTR pszCollapsedControlText;
  union {
    HICON hFooterIcon;
    LPCWSTR pszFooterIcon;
  };
  LPCWSTR pszFooter;
  void* pfCallback;
  std::intptr_t lpCallbackData;
  UINT cxWidth;
};
#pragma pack(pop)
static_assert(sizeof(TASKDIALOGCONFIG) == 160);

// The configuration must give its size, 160; E_INVALIDARG otherwise.
HRESULT TaskDialogIndirect(const TASKDIALOGCONFIG* pTaskConfig, int* pnButton, int* pnRadioButton,
                           BOOL* pfVerificationFlagChecked);

// The program's manifest asks for common controls 6: comctl32.dll then has TaskDialogIndirect.
void UseCommonControls6();

// user32's foreground window, the owner of the dialogs shown.
HWND GetForegroundWindow();

namespace testing {
struct ShownDialog {
  HWND owner = nullptr;
  DWORD flags = 0;
  DWORD common_buttons = 0;
  std::string title;
  std::uintptr_t main_icon = 0;
  std::string main_instruction;
  bool has_content = false;  // an empty content is a text, a null one is none
  std::string content;
};
std::vector<ShownDialog> ShownDialogs();
void ClearShownDialogs();
// The next dialogs answer this button, or fail with this result (S_OK: answer the button).
void AnswerDialogs(int button, HRESULT failure = 0);
void SetForegroundWindow(HWND window);
}  // namespace testing

}  // namespace zx::platform::dialogs
