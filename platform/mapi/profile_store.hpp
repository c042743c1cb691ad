#pragma once

// The profiles as the mail client stores them in the calling thread's HKEY_CURRENT_USER.

#include <string>
#include <vector>

#include "platform/mapi/property.hpp"

namespace zx::platform::mapi::detail {

// One row per profile: PR_DISPLAY_NAME_A and PR_DEFAULT_PROFILE, in the registry's order.
std::vector<Row> ProfileRows();
bool ProfileExists(const std::string& name);
HRESULT CreateProfileKey(const std::string& name);
HRESULT DeleteProfileKey(const std::string& name);

// One row per message service of the profile: PR_SERVICE_NAME_A, PR_DISPLAY_NAME_A,
// PR_SERVICE_UID and whatever else its section holds.
std::vector<Row> ServiceRows(const std::string& profile);
HRESULT AddService(const std::string& profile, const std::string& service, const std::string& display_name);
HRESULT ConfigureService(const std::string& profile, const MAPIUID& uid, const std::vector<Property>& values);

}  // namespace zx::platform::mapi::detail
