#pragma once

// Windows toast notifications, shown by a fixed PowerShell script that hands an XML toast
// document to the Windows Runtime notification classes. The app id and the document reach the
// script as data, in its environment, never as part of its text.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace zx::skyfold::toast {

using toastAudio = std::string;
using toastDuration = std::string;

inline constexpr ErrorKind ErrorInvalidAudio{"toast: invalid audio"};
inline constexpr ErrorKind ErrorInvalidDuration{"toast: invalid duration"};

struct Action {
  std::string Type;
  std::string Label;
  std::string Arguments;
};

struct Notification {
  std::string AppID;  // empty: "Windows App"
  std::string Title;
  std::string Message;
  std::string Icon;
  std::string ActivationType;
  std::string ActivationArguments;
  std::vector<Action> Actions;
  toastAudio Audio;
  bool Loop = false;
  toastDuration Duration;

  // Fills the defaults in, builds the document and runs the script; returns when PowerShell
  // has ended, or has been ended for taking longer than the time-out.
  zx::Status Push();
  void applyDefaults();
  zx::Result<std::string> buildXML() const;
};

// The sound of a name (any letter case); the default sound and ErrorInvalidAudio for others.
std::pair<toastAudio, std::optional<zx::Error>> Audio(std::string_view name);
// "long" or "short" (any letter case); "short" and ErrorInvalidDuration for others.
std::pair<toastDuration, std::optional<zx::Error>> Duration(std::string_view name);

// The script, as PowerShell receives it after "-Command".
extern const std::string_view kToastScript;
// The environment variables that carry the app id and the document to the script.
inline constexpr std::string_view kAppIDVariable = "SKYFOLD_TOAST_APP_ID";
inline constexpr std::string_view kDocumentVariable = "SKYFOLD_TOAST_XML";

// How long Push waits for PowerShell before ending it: 30 s; tests shorten it.
void SetPowerShellTimeout(std::chrono::milliseconds timeout);

}  // namespace zx::skyfold::toast
