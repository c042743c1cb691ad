#pragma once

// A user's sync root with the Cloud Filter API: registration with the provider's fixed values
// and the path checks in front of it, unregistration with its refusals, and the standard
// information of a root.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "platform/cfapi/cfapi.h"
#include "provider/cldapi/keys.hpp"

namespace zx::skyfold::cldapi {

inline constexpr std::string_view kProviderName = "Zembrix";
inline constexpr std::string_view kProviderVersion = "2.0.0.0";

// The platform's registration and policy records, as this package fills them.
using SyncRegistration = platform::cfapi::CF_SYNC_REGISTRATION;
using HydrationPolicy = platform::cfapi::CF_HYDRATION_POLICY;
using PopulationPolicy = platform::cfapi::CF_POPULATION_POLICY;
using SyncPolicies = platform::cfapi::CF_SYNC_POLICIES;

// Full hydration, full population, the in-sync state kept for the sync engine, no hard links.
SyncPolicies ProviderSyncPolicies();

struct SyncRootStandardInfo {
  std::int64_t SyncRootFileID = 0;
  std::uint32_t HydrationPolicy = 0;   // primary in the low 16 bits, modifier in the high
  std::uint32_t PopulationPolicy = 0;  // the same packing
  CF_INSYNC_POLICY InSyncPolicy = 0;
  CF_HARDLINK_POLICY HardLinkPolicy = 0;
  CF_SYNC_PROVIDER_STATUS ProviderStatus = 0;
  std::string ProviderName;
  std::string ProviderVersion;
  std::uint32_t SyncRootIdentityLength = 0;
  std::vector<std::uint8_t> SyncRootIdentity;
};

// Registers the folder for the user: the user id is the root's identity, `fileIdentity` the
// root folder's placeholder identity. Neither may be empty.
zx::Status RegisterSyncRoot(std::string_view syncRootPath, std::string_view userID,
                            std::span<const std::uint8_t> fileIdentity, CF_REGISTER_FLAG registerFlag,
                            const zx::log::Entry& log);

// Refuses OneDrive's roots and any root that this provider did not register.
zx::Status UnregisterSyncRoot(std::string_view syncRootPath);

// The standard information of the root that holds the path; `expectedIdentityLength` is the
// byte length of the user id, at least 1.
zx::Result<SyncRootStandardInfo> CfGetSyncRootInfoByPath(std::string_view syncRootPath,
                                                         std::uint32_t expectedIdentityLength,
                                                         const zx::log::Entry& log);

// Why the cleaned path may not become a sync root, or none.
zx::Status vetSyncRootPath(std::string_view cleanedPath);

}  // namespace zx::skyfold::cldapi
