#include "zxprofiler/windows_outlook_profiler/accounts.hpp"
#include "zxprofiler/windows_outlook_profiler/default_profile.hpp"
#include "zxprofiler/windows_outlook_profiler/registry_helpers.hpp"
#include "zxprofiler/windows_outlook_profiler/run_log.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {

void MarkProfile(const ProfileSession& session, const std::string& stamp) {
  WriteRegString(platform::registry::HKEY_CURRENT_USER, session.ProfilesKey() + session.ProfileName(),
                 "ZembrixProfiler", stamp);
}

void ApplyAccountToProfile(const ProfileSession& session, const ProfilerConfig& config) {
  ProfileRegistryLocation location(session.ProfileName(), config.Environment.OutlookVersion);
  RemoveImportPRF(location);
  WriteImapAccount(location, config.Account);
  SetDefaultProfile(session);
  UpdatePickLogonProfile(session);
  SetQMEnable(location, 0);
  SetCreateWelcome(location);
  MarkProfile(session, RunDateText());
}

}  // namespace zx::zxprofiler::windows_outlook_profiler
