#pragma once

// What a run of the tool knows of the machine: the user at the console, the computer, the
// Windows version and the installed Outlook's version and bitness, read once at the start.

#include <string>
#include <string_view>

namespace zx::zxprofiler::windows_outlook_profiler {

// The tool's own release, which its version resource and report header carry.
inline constexpr std::string_view kProfilerVersion = "1.0.0.1";

struct ProfilerEnvironment {
  std::string WindowsVersion;
  std::string LoggedOnUser;  // empty when the console's session cannot be asked
  std::string ComputerName;
  std::string OutlookVersionName;  // empty when Outlook is not registered
  int OutlookVersion = 0;          // 0 when Outlook is not registered
  std::string OutlookBitness;      // "x86", "x64" or "UNKNOWN"
  std::string OwnBitness = "x64";
  std::string ProductLine = "Zembrix Profiler " + std::string(kProfilerVersion) + " x64";
};

// Reads every value in turn; each that cannot be found takes its fallback.
ProfilerEnvironment BuildProfilerEnvironment();

std::string GetWindowsVersionName();
// From HKEY_CLASSES_ROOT\Outlook.Application\CurVer, read afresh at each call.
std::string GetOutlookVersionName();
int GetOutlookVersionNumber();
// "16.0" for 16: a version as the Office keys name it.
std::string OutlookVersionText(int version);
// "Software\Microsoft\Office\16.0\Outlook" for 16: the version's own key, to which each caller
// adds the subkey it wants.
std::string OutlookKeyForVersion(int version);
// Versions 14 and below (0 included) keep their profiles, and the name of the default one, in the
// Windows Messaging Subsystem's key rather than below their own Outlook key.
bool KeepsProfilesInMessagingSubsystem(int version);
// Version 14 and later: the "Bitness" of the version's Outlook key, through the 64-bit and then
// the 32-bit view; earlier versions are 32-bit only.
std::string GetOutlookBitness();

// Whether the tool may work with this Outlook; logs why not.
bool EnsureBitMatch(const ProfilerEnvironment& environment);

}  // namespace zx::zxprofiler::windows_outlook_profiler
