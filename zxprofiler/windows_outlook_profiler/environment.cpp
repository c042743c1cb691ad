#include "zxprofiler/windows_outlook_profiler/environment.hpp"

#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "platform/registry/registry.hpp"
#include "platform/sysinfo/sysinfo.hpp"
#include "platform/wts/wts.hpp"
#include "zxprofiler/windows_outlook_profiler/registry_helpers.hpp"
#include "zxprofiler/windows_outlook_profiler/run_log.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {
namespace {

namespace sysinfo = platform::sysinfo;

struct OutlookRelease {
  std::string_view cur_ver;
  std::string_view name;
  int version;
};

// There was no Outlook 13.
constexpr OutlookRelease kReleases[] = {
    {"Outlook.Application.16", "Outlook 2016", 16}, {"Outlook.Application.15", "Outlook 2013", 15},
    {"Outlook.Application.14", "Outlook 2010", 14}, {"Outlook.Application.12", "Outlook 2007", 12},
    {"Outlook.Application.11", "Outlook 2003", 11}, {"Outlook.Application.10", "Outlook XP", 10},
    {"Outlook.Application.9", "Outlook 2000", 9},   {"Outlook.Application.8", "Outlook 97", 8},
};

const OutlookRelease* InstalledRelease() {
  std::string cur_ver = ReadRegString(platform::registry::HKEY_CLASSES_ROOT, "Outlook.Application\\CurVer", "");
  for (const auto& release : kReleases) {
    if (release.cur_ver == cur_ver) return &release;
  }
  return nullptr;
}

std::string ConsoleUser() {
  char* name = nullptr;
  sysinfo::DWORD bytes = 0;
  if (!sysinfo::WTSQuerySessionInformationA(sysinfo::WTS_CURRENT_SERVER_HANDLE,
                                            platform::wts::WTSGetActiveConsoleSessionId(), sysinfo::WTSUserName,
                                            &name, &bytes)) {
    return {};
  }
  std::string user = name;
  sysinfo::WTSFreeMemory(name);
  return user;
}

std::string ComputerName() {
  char name[256] = {};
  sysinfo::DWORD size = 255;
  if (!sysinfo::GetComputerNameA(name, &size)) return {};
  return name;
}

}  // namespace

std::string GetWindowsVersionName() {
  sysinfo::OSVERSIONINFOEXA info;
  std::memset(&info, 0, sizeof info);
  info.dwOSVersionInfoSize = sizeof info;
  sysinfo::GetVersionExA(reinterpret_cast<sysinfo::OSVERSIONINFOA*>(&info));
  bool workstation = info.wProductType == sysinfo::VER_NT_WORKSTATION;
  auto named = [&](const char* desk, const char* server) -> std::string { return workstation ? desk : server; };
  if (info.dwMajorVersion == 6) {
    switch (info.dwMinorVersion) {
      case 0:
        return named("Windows Vista", "Windows Server 2008");
      case 1:
        return named("Windows 7", "Windows Server 2008 R2");
      case 2:
        return named("Windows 8", "Windows Server 2012");
      case 3:
        return named("Windows 8.1", "Windows Server 2012 R2");
      default:
        break;
    }
  }
  if (info.dwMajorVersion == 10 && info.dwMinorVersion == 0 && workstation) return "Windows 10";
  return fmt::format("{}.{}", info.dwMajorVersion, info.dwMinorVersion);
}

std::string GetOutlookVersionName() {
  const OutlookRelease* release = InstalledRelease();
  return release == nullptr ? std::string() : std::string(release->name);
}

int GetOutlookVersionNumber() {
  const OutlookRelease* release = InstalledRelease();
  return release == nullptr ? 0 : release->version;
}

std::string OutlookVersionText(int version) { return fmt::format("{}.0", version); }

std::string OutlookKeyForVersion(int version) {
  return "Software\\Microsoft\\Office\\" + OutlookVersionText(version) + "\\Outlook";
}

bool KeepsProfilesInMessagingSubsystem(int version) { return version <= 14; }

std::string GetOutlookBitness() {
  int version = GetOutlookVersionNumber();
  if (version < 14) return "x86";
  std::string key = OutlookKeyForVersion(version);
  for (bool view64 : {true, false}) {
    std::string bitness = ReadRegStringInView(platform::registry::HKEY_LOCAL_MACHINE, key, "Bitness", view64);
    if (bitness == "x86" || bitness == "x64") return bitness;
  }
  return "UNKNOWN";
}

ProfilerEnvironment BuildProfilerEnvironment() {
  ProfilerEnvironment environment;
  environment.WindowsVersion = GetWindowsVersionName();
  environment.LoggedOnUser = ConsoleUser();
  environment.ComputerName = ComputerName();
  environment.OutlookVersionName = GetOutlookVersionName();
  environment.OutlookVersion = GetOutlookVersionNumber();
  environment.OutlookBitness = GetOutlookBitness();
  return environment;
}

bool EnsureBitMatch(const ProfilerEnvironment& environment) {
  if (environment.OutlookBitness == "UNKNOWN") {
    Log().write(
        "ERROR: Outlook Bitness is unknown. Please set the following registry key to the correct value: "
        "'HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Office\\XX.0\\Outlook\\Bitness'.");
    return false;
  }
  if (environment.OutlookBitness == environment.OwnBitness) return true;
  Log().write("ERROR: Zembrix Profiler Bitness is not the same as Outlook.");
  return false;
}

}  // namespace zx::zxprofiler::windows_outlook_profiler
