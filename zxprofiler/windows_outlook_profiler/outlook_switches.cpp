#include "zxprofiler/windows_outlook_profiler/environment.hpp"
#include "zxprofiler/windows_outlook_profiler/mapi_session.hpp"
#include "zxprofiler/windows_outlook_profiler/registry_helpers.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {
namespace {

using platform::registry::HKEY_CURRENT_USER;

std::string SetupKey(const ProfileRegistryLocation& location) {
  return OutlookKeyForVersion(location.Version) + "\\Setup";
}

}  // namespace

void RemoveImportPRF(const ProfileRegistryLocation& location) {
  DeleteRegValue(HKEY_CURRENT_USER, SetupKey(location), "ImportPRF");
}

void SetQMEnable(const ProfileRegistryLocation&, platform::mapi::ULONG value) {
  WriteRegDword(HKEY_CURRENT_USER, "Software\\Microsoft\\Office\\Common", "QMEnable", value);
}

void SetCreateWelcome(const ProfileRegistryLocation& location) {
  WriteRegDword(HKEY_CURRENT_USER, SetupKey(location), "CreateWelcome", 0xFFFFFFFF);
}

}  // namespace zx::zxprofiler::windows_outlook_profiler
