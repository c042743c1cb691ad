#include "zxprofiler/windows_outlook_profiler/default_profile.hpp"

#include "zxprofiler/windows_outlook_profiler/environment.hpp"
#include "zxprofiler/windows_outlook_profiler/registry_helpers.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {
namespace {

namespace reg = platform::registry;

constexpr const char* kMailClients = "SOFTWARE\\Clients\\Mail";
constexpr const char* kOutlook = "Microsoft Outlook";

}  // namespace

void SetDefaultProfile(const ProfileSession& session) {
  int version = GetOutlookVersionNumber();
  std::string key =
      KeepsProfilesInMessagingSubsystem(version) ? session.ProfilesKey() : OutlookKeyForVersion(version) + "\\";
  WriteRegString(reg::HKEY_CURRENT_USER, key, "DefaultProfile", session.ProfileName());
}

void UpdatePickLogonProfile(const ProfileSession&) {
  std::vector<std::string> names;
  {
    MapiInitGuard guard;
    std::string default_name;
    ListProfiles(names, default_name);
  }
  SetPickLogonProfile(names.size() >= 2);
}

bool SetPickLogonProfile(bool prompt) {
  return WriteRegString(reg::HKEY_CURRENT_USER, "Software\\Microsoft\\Exchange\\Client\\Options", "PickLogonProfile",
                        prompt ? "1" : "0");
}

bool EnsureOutlookDefaultMailClient() {
  if (ReadRegString(reg::HKEY_LOCAL_MACHINE, kMailClients, "") == kOutlook) return true;
  return WriteRegString(reg::HKEY_LOCAL_MACHINE, kMailClients, "", kOutlook);
}

}  // namespace zx::zxprofiler::windows_outlook_profiler
