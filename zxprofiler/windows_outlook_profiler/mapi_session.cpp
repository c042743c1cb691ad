#include "zxprofiler/windows_outlook_profiler/mapi_session.hpp"

#include "zxprofiler/windows_outlook_profiler/environment.hpp"
#include "zxprofiler/windows_outlook_profiler/mapi_holders.hpp"
#include "zxprofiler/windows_outlook_profiler/run_log.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {

namespace mapi = platform::mapi;

std::string ProfilesKeyForVersion(int version) {
  if (KeepsProfilesInMessagingSubsystem(version)) {
    return "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles\\";
  }
  return OutlookKeyForVersion(version) + "\\Profiles\\";
}

MapiInitGuard::MapiInitGuard() {
  mapi::MAPIINIT_0 init{0, 0};
  mapi::MAPIInitialize(&init);
}

MapiInitGuard::~MapiInitGuard() { mapi::MAPIUninitialize(); }

ProfileSession::ProfileSession(std::string profile_name) : profile_name_(std::move(profile_name)) {
  try {
    mapi::MAPIINIT_0 init{0, 0};
    mapi::MAPIInitialize(&init);
  } catch (...) {
    Log().write("MAPIInitialize threw exception");
  }
  profiles_key_ = ProfilesKeyForVersion(GetOutlookVersionNumber());
}

ProfileSession::~ProfileSession() {
  try {
    mapi::MAPIUninitialize();
  } catch (...) {
    Log().write("MAPIUninitialize threw an exception");
  }
}

ProfileRegistryLocation::ProfileRegistryLocation(std::string profile_name, int version)
    : ProfileName(std::move(profile_name)),
      Version(version),
      VersionText(OutlookVersionText(version)),
      ProfilesKey(ProfilesKeyForVersion(version)) {}

std::string ProfileRegistryLocation::AccountManagerKey() const {
  return ProfileKey() + "\\9375CFF0413111d3B88A00104B2A6676";
}

bool ListProfiles(std::vector<std::string>& names, std::string& default_name) {
  names.clear();
  MapiObject<mapi::IProfAdmin> admin;
  if (mapi::FAILED(mapi::MAPIAdminProfiles(0, admin.out())) || !admin) return false;
  MapiObject<mapi::IMAPITable> table;
  if (mapi::FAILED(admin->GetProfileTable(0, table.out())) || !table) return false;
  mapi::SizedSPropTagArray<2> columns{2, {mapi::PR_DISPLAY_NAME_A, mapi::PR_DEFAULT_PROFILE}};
  mapi::ULONG count = 0;
  RowSet rows;
  if (mapi::FAILED(table->SetColumns(columns.get(), 0)) || mapi::FAILED(table->GetRowCount(0, &count)) ||
      mapi::FAILED(table->QueryRows(static_cast<mapi::LONG>(count), 0, rows.out()))) {
    return false;
  }
  for (mapi::ULONG i = 0; i < rows.size(); ++i) {
    const mapi::SRow& row = rows[i];
    if (row.cValues < 2 || mapi::PROP_TYPE(row.lpProps[0].ulPropTag) == mapi::PT_ERROR) continue;
    names.emplace_back(row.lpProps[0].Value.lpszA);
    const mapi::SPropValue& is_default = row.lpProps[1];
    if (is_default.ulPropTag == mapi::PR_DEFAULT_PROFILE && is_default.Value.b != 0) default_name = names.back();
  }
  return true;
}

bool GetDefaultProfileName(std::string& default_name) {
  MapiInitGuard guard;
  std::vector<std::string> names;
  std::string found;
  bool listed = ListProfiles(names, found);
  if (!listed || found.empty()) return false;
  default_name = found;
  return true;
}

bool CreateNewProfile(const ProfileSession& session) {
  MapiObject<mapi::IProfAdmin> admin;
  if (mapi::FAILED(mapi::MAPIAdminProfiles(0, admin.out())) || !admin) return false;
  try {
    return mapi::SUCCEEDED(admin->CreateProfile(session.ProfileName().c_str(), nullptr, 0, 0));
  } catch (...) {
    Log().write("CreateNewProfile threw exception");
    return false;
  }
}

bool DeleteProfileByName(const std::string& profile_name) {
  MapiObject<mapi::IProfAdmin> admin;
  if (mapi::FAILED(mapi::MAPIAdminProfiles(0, admin.out())) || !admin) return false;
  return mapi::SUCCEEDED(admin->DeleteProfile(profile_name.c_str(), 0));
}

}  // namespace zx::zxprofiler::windows_outlook_profiler
