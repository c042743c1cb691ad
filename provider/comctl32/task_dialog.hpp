#pragma once

// The provider's task dialogs: four fixed messages with one OK button, shown with comctl32's
// task dialog, which needs common controls 6 (the provider's manifest asks for them).

#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"

namespace zx::skyfold::comctl32 {

enum class DialogType : int {
  DialogMoveOutOfZembrixLockOn = 0,
  DialogMoveOutOfZembrixLockOff = 1,
  DialogRenameViewOnlyFolder = 2,
  DialogCrossBoundaryMove = 3,
  DialogUnknown = 4,
};

// "UNKNOWN" for every value but the four dialogs.
std::string_view String(DialogType type);

inline constexpr std::uint32_t TdfAllowDialogCancellation = 8;
inline constexpr std::uint32_t TdcBFOKButton = 1;
inline constexpr std::uintptr_t SystemShield = 0xFFFC;
inline constexpr std::uintptr_t SystemWarning = 0xFFFF;

// The platform's TASKDIALOGCONFIG, field for field; TaskDialogIndirect lays it out packed.
struct TaskDialogConfig {
  void* HwndParent = nullptr;
  void* HInstance = nullptr;
  std::uint32_t DwFlags = 0;
  std::uint32_t DwCommonButtons = 0;
  const char16_t* PszWindowTitle = nullptr;
  std::uintptr_t MainIcon = 0;  // a handle, or an icon resource such as SystemShield
  const char16_t* PszMainInstruction = nullptr;
  const char16_t* PszContent = nullptr;
  std::uint32_t CButtons = 0;
  const void* PButtons = nullptr;
  std::int32_t NDefaultButton = 0;
  std::uint32_t CRadioButtons = 0;
  const void* PRadioButtons = nullptr;
  std::int32_t NDefaultRadioButton = 0;
  const char16_t* PszVerificationText = nullptr;
  const char16_t* PszExpandedInformation = nullptr;
  const char16_t* PszExpandedControlText = nullptr;
  const char16_t* PszCollapsedControlText = nullptr;
  std::uintptr_t FooterIcon = 0;
  const char16_t* PszFooter = nullptr;
  void* PfCallback = nullptr;
  std::intptr_t LpCallbackData = 0;
  std::uint32_t CxWidth = 0;
};

struct TaskDialogAnswer {
  int PressedButton = 0;
  int SelectedRadioButton = 0;
  bool VerificationChecked = false;
};

zx::Result<TaskDialogAnswer> TaskDialogIndirect(const TaskDialogConfig& config);

// One OK button, owned by the foreground window; returns when the user closes it.
zx::Status ShowDialogWithOkButton(std::string_view title, std::string_view mainInstruction, std::string_view content,
                                  std::uintptr_t icon);

// Waits the dialog's pause on the clock, then shows it.
zx::Status ShowTaskDialog(DialogType dialogType, zx::Clock& clock = zx::Clock::system());

}  // namespace zx::skyfold::comctl32
