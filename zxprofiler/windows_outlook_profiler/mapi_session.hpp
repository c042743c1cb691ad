#pragma once

// The tool's use of the mail client's messaging interface: initialisation scopes, the profiles,
// the Outlook Address Book of a profile, closing a running Outlook, and where a profile's
// settings lie in the registry with the three Outlook switches the account step sets.

#include <string>
#include <vector>

#include "platform/mapi/mapi.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {

// "Software\Microsoft\Office\N.0\Outlook\Profiles\" above version 14, the Windows Messaging
// Subsystem's profiles key at 14 and below (0 included); with its final backslash, so that a
// profile's name can follow.
std::string ProfilesKeyForVersion(int version);

// MAPI is initialised while the guard lives; guards nest.
class MapiInitGuard {
 public:
  MapiInitGuard();
  ~MapiInitGuard();
  MapiInitGuard(const MapiInitGuard&) = delete;
  MapiInitGuard& operator=(const MapiInitGuard&) = delete;
};

// The profile the add driver sets up, with MAPI initialised for the whole of it.
class ProfileSession {
 public:
  explicit ProfileSession(std::string profile_name);
  ~ProfileSession();
  ProfileSession(const ProfileSession&) = delete;
  ProfileSession& operator=(const ProfileSession&) = delete;

  const std::string& ProfileName() const { return profile_name_; }
  // Of the Outlook version installed when the session began.
  const std::string& ProfilesKey() const { return profiles_key_; }

 private:
  std::string profile_name_;
  std::string profiles_key_;
};

// Where one profile's settings lie below HKEY_CURRENT_USER.
struct ProfileRegistryLocation {
  ProfileRegistryLocation(std::string profile_name, int version);

  std::string ProfileName;
  int Version;
  std::string VersionText;  // "16.0"
  std::string ProfilesKey;

  std::string ProfileKey() const { return ProfilesKey + ProfileName; }
  // The profile section of the mail client's account manager, one subkey per account.
  std::string AccountManagerKey() const;
};

// Inside the caller's initialisation scope: the names in table order (rows whose name cannot be
// read left out) and the name of the last row marked as default.
bool ListProfiles(std::vector<std::string>& names, std::string& default_name);
// In a scope of its own; false when no profile is marked as default.
bool GetDefaultProfileName(std::string& default_name);
// False, without a message, when MAPI refuses (for one, when the profile exists).
bool CreateNewProfile(const ProfileSession& session);
bool DeleteProfileByName(const std::string& profile_name);

// Adds the Outlook Address Book unless the profile has it; logs each failure.
bool AddOutlookAddressBook(const ProfileSession& session);
// Creates the service and finds its identifier: the first listed afterwards that was not listed
// before (all zero when none is new).
bool CreateMsgServiceEx1(platform::mapi::IMsgServiceAdmin* services, const char* service_name, const char* display_name,
                         platform::mapi::MAPIUID& uid);

// Inside the caller's scope: joins the running Outlook's shared session only to log every client
// of it off; logs each failure.
bool CloseOutlook();

void RemoveImportPRF(const ProfileRegistryLocation& location);
void SetQMEnable(const ProfileRegistryLocation& location, platform::mapi::ULONG value);
void SetCreateWelcome(const ProfileRegistryLocation& location);

}  // namespace zx::zxprofiler::windows_outlook_profiler
