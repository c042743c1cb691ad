#include "provider/comctl32/task_dialog.hpp"

#include <chrono>

#include <fmt/format.h>

#include "platform/dialogs/task_dialog.hpp"
#include "platform/win32/wide.hpp"
#include "provider/kernel32/system_dll.hpp"
#include "provider/kernel32/win32_call.hpp"

namespace zx::skyfold::comctl32 {
namespace dialogs = platform::dialogs;
namespace {

using namespace std::chrono_literals;

kernel32::LazySystemDLL& libComctl32() {
  static kernel32::LazySystemDLL lib(u"comctl32.dll");
  return lib;
}
kernel32::ProcSlot procTaskDialogIndirect{0};

struct Dialog {
  std::chrono::milliseconds pause;
  std::string_view instruction;
  std::uintptr_t icon;
  std::string_view failure;  // the dialog's own wrap
  std::string_view shown_failure;  // ShowTaskDialog's wrap
};

const Dialog kDialogs[] = {
    {500ms,
     "You are not allowed to move data out of Zembrix. Please contact your Zembrix administrator for more information.",
     SystemShield, "failed to show move out of Zembrix dialog", "failed to show move out of Zembrix lock on dialog"},
    {0ms, "Warning: You have moved your data out of Zembrix's secure cloud.", SystemWarning,
     "failed to show move out of Zembrix dialog", "failed to show move out of Zembrix lock off dialog"},
    {500ms, "You do not have permission to rename this folder.", SystemShield,
     "failed to show rename view-only folder dialog", "failed to show rename view-only folder dialog"},
    {500ms, "Moving across folders with different permissions is not currently supported.", SystemShield,
     "failed to show cross-boundary move dialog", "failed to show cross-boundary move dialog"},
};

zx::Result<std::u16string> Wide(std::string_view text, std::string_view what) {
  auto wide = kernel32::WidePath(text);
  if (!wide) return zx::fail(wide.error().wrap(fmt::format("failed to convert {} to UTF16Ptr", what)));
  return wide;
}

}  // namespace

std::string_view String(DialogType type) {
  switch (type) {
    case DialogType::DialogMoveOutOfZembrixLockOn:
      return "MOVE_OUT_OF_ZEMBRIX_LOCK_ON";
    case DialogType::DialogMoveOutOfZembrixLockOff:
      return "MOVE_OUT_OF_ZEMBRIX_LOCK_OFF";
    case DialogType::DialogRenameViewOnlyFolder:
      return "RENAME_VIEW_ONLY_FOLDER";
    case DialogType::DialogCrossBoundaryMove:
      return "CROSS_BOUNDARY_MOVE";
    default:
      return "UNKNOWN";
  }
}

zx::Result<TaskDialogAnswer> TaskDialogIndirect(const TaskDialogConfig& config) {
  dialogs::TASKDIALOGCONFIG packed{};
  packed.cbSize = sizeof packed;
  packed.hwndParent = config.HwndParent;
  packed.hInstance = config.HInstance;
  packed.dwFlags = config.DwFlags;
  packed.dwCommonButtons = config.DwCommonButtons;
  packed.pszWindowTitle = config.PszWindowTitle;
  packed.pszMainIcon = reinterpret_cast<const char16_t*>(config.MainIcon);
  packed.pszMainInstruction = config.PszMainInstruction;
  packed.pszContent = config.PszContent;
  packed.cButtons = config.CButtons;
  packed.pButtons = config.PButtons;
  packed.nDefaultButton = config.NDefaultButton;
  packed.cRadioButtons = config.CRadioButtons;
  packed.pRadioButtons = config.PRadioButtons;
  packed.nDefaultRadioButton = config.NDefaultRadioButton;
  packed.pszVerificationText = config.PszVerificationText;
  packed.pszExpandedInformation = config.PszExpandedInformation;
  packed.pszExpandedControlText = config.PszExpandedControlText;
  packed.pszCollapsedControlText = config.PszCollapsedControlText;
  packed.pszFooterIcon = reinterpret_cast<const char16_t*>(config.FooterIcon);
  packed.pszFooter = config.PszFooter;
  packed.pfCallback = config.PfCallback;
  packed.lpCallbackData = config.LpCallbackData;
  packed.cxWidth = config.CxWidth;

  auto show = kernel32::Proc<decltype(dialogs::TaskDialogIndirect)>(procTaskDialogIndirect, libComctl32(),
                                                                    "TaskDialogIndirect");
  int button = 0, radio = 0;
  platform::win32::BOOL verification = 0;
  platform::win32::HRESULT hr = show(&packed, &button, &radio, &verification);
  if (hr != 0) {
    return zx::fail(zx::Error(fmt::format("failed: 0x{:X}", static_cast<std::uint32_t>(hr))).wrap("TaskDialogIndirect call failed"));
  }
  return TaskDialogAnswer{button, radio, verification != 0};
}

zx::Status ShowDialogWithOkButton(std::string_view title, std::string_view mainInstruction, std::string_view content,
                                  std::uintptr_t icon) {
  auto wideTitle = Wide(title, "title");
  if (!wideTitle) return zx::fail(wideTitle.error());
  auto wideInstruction = Wide(mainInstruction, "mainInstruction");
  if (!wideInstruction) return zx::fail(wideInstruction.error());
  auto wideContent = Wide(content, "content");
  if (!wideContent) return zx::fail(wideContent.error());
  TaskDialogConfig config;
  config.HwndParent = dialogs::GetForegroundWindow();
  config.DwFlags = TdfAllowDialogCancellation;
  config.DwCommonButtons = TdcBFOKButton;
  config.PszWindowTitle = wideTitle->c_str();
  config.MainIcon = icon;
  config.PszMainInstruction = wideInstruction->c_str();
  config.PszContent = wideContent->c_str();
  if (auto answer = TaskDialogIndirect(config); !answer) return zx::fail(answer.error().wrap("TaskDialogIndirect failed"));
  return {};
}

zx::Status ShowTaskDialog(DialogType dialogType, zx::Clock& clock) {
  auto index = static_cast<int>(dialogType);
  if (index < 0 || index > 3) return zx::fail(fmt::format("invalid dialog type: {}", String(dialogType)));
  const Dialog& dialog = kDialogs[index];
  if (dialog.pause.count() > 0) clock.sleep_for(dialog.pause);
  if (auto shown = ShowDialogWithOkButton("Zembrix", dialog.instruction, "", dialog.icon); !shown) {
    return zx::fail(shown.error().wrap(dialog.failure).wrap(dialog.shown_failure));
  }
  return {};
}

}  // namespace zx::skyfold::comctl32
