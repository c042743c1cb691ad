#include "zxprofiler/windows_outlook_profiler/drivers.hpp"

#include <vector>

#include "zxprofiler/windows_outlook_profiler/account_removal.hpp"
#include "zxprofiler/windows_outlook_profiler/accounts.hpp"
#include "zxprofiler/windows_outlook_profiler/ascii_case.hpp"
#include "zxprofiler/windows_outlook_profiler/default_profile.hpp"
#include "zxprofiler/windows_outlook_profiler/mapi_session.hpp"
#include "zxprofiler/windows_outlook_profiler/run_log.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {
namespace {

std::vector<std::string> Profiles() {
  std::vector<std::string> names;
  std::string default_name;
  ListProfiles(names, default_name);
  return names;
}

}  // namespace

bool InitializeStuff(const ProfilerEnvironment& environment) {
  if (environment.OutlookVersionName.empty()) {
    Log().write("ERROR: Outlook version unknown or not installed.");
    return false;
  }
  if (!EnsureBitMatch(environment)) {
    Log().write("ERROR: EnsureBitMatch failed");
    return false;
  }
  if (!EnsureOutlookDefaultMailClient()) {
    Log().write("ERROR: Unable to set Outlook as the default client.");
    return false;
  }
  MapiInitGuard guard;
  if (!CloseOutlook()) Log().write("INFO: Failed to close Outlook");
  return true;
}

std::optional<std::string> ChooseProfileName(const ProfilerConfig& config) {
  MapiInitGuard guard;
  std::vector<std::string> names = Profiles();
  std::string found = "INFO: Profiles found: ";
  for (const auto& name : names) found += name + ",";
  Log().write(found);
  if (config.ExitAnyProfileFound != 0 && !names.empty()) {
    Log().write("INFO: At least one profile was found. Exiting.");
    return std::nullopt;
  }
  if (config.ExitLoggedOnUserNameSameAsProfileName != 0) {
    for (const auto& name : names) {
      if (EqualsIgnoringAsciiCase(name, config.Environment.LoggedOnUser)) {
        Log().write("INFO: A profile was found which matches logged on username. Exiting.");
        return std::nullopt;
      }
    }
  }
  if (config.ModifyDefaultProfile != 0) {
    std::string default_name;
    if (GetDefaultProfileName(default_name)) {
      Log().write("INFO: Modifying Default profile: " + default_name);
      return default_name;
    }
    Log().write("INFO: Failed to determine default profile");
  }
  return config.ProfileName;
}

bool AddOutlookAccount(const ProfilerConfig& config) {
  Log().write("AddOutlookAccount");
  if (!InitializeStuff(config.Environment)) {
    Log().write("ERROR: InitializeStuff failed");
    return false;
  }
  std::optional<std::string> name = ChooseProfileName(config);
  if (!name) return true;
  // An empty name would make the profiles key itself the profile.
  if (name->empty()) {
    Log().write("ERROR: No profile name configured.");
    return false;
  }
  bool written = false;
  {
    ProfileSession session(*name);
    if (config.RecreateProfile != 0 && DeleteProfileByName(*name)) Log().write("INFO: Profile deleted");
    CreateNewProfile(session);
    if (!AddOutlookAddressBook(session)) Log().write("AddOutlookAddressBook failed");
    ApplyAccountToProfile(session, config);
    ProfileRegistryLocation location(*name, config.Environment.OutlookVersion);
    written = !FindProductAccount(location, config.Account.AccountName).empty();
    Log().write("INFO: Profile Finished.");
  }
  if (!written) Log().write("ERROR: Account was not written.");
  return written;
}

bool DeleteOutlookAccount(const ProfilerEnvironment& environment, const std::string& account_id) {
  Log().write("DeleteOutlookAccount: " + account_id);
  if (!InitializeStuff(environment)) {
    Log().write("ERROR: InitializeStuff failed");
    return false;
  }
  bool all_gone = true;
  {
    MapiInitGuard guard;
    for (const auto& name : Profiles()) {
      ProfileRegistryLocation location(name, environment.OutlookVersion);
      all_gone = IMAP_DeleteZembrixAccounts(location, account_id) && all_gone;
    }
  }
  if (!all_gone) Log().write("ERROR: Account was not removed.");
  return all_gone;
}

}  // namespace zx::zxprofiler::windows_outlook_profiler
