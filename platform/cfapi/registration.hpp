#pragma once

// Registering a sync root with the policies of a provider that hydrates and populates in full
// and keeps the in-sync state for its sync engine, for the programs that try the stand-in.

#include <string>

#include "platform/cfapi/cfapi.h"

namespace zx::platform::cfapi {

HRESULT RegisterFullSyncRoot(const std::u16string& root, const std::u16string& provider_name,
                             const std::u16string& provider_version, const std::string& identity,
                             const std::string& file_identity, CF_REGISTER_FLAGS flags);

}  // namespace zx::platform::cfapi
