/*
 * Fills the two structures that CfRegisterSyncRoot takes, with the full hydration and population
 * policies fixed, and hands its HRESULT back unchanged.
 */
#include "platform/cfapi/registration.hpp"

namespace zx::platform::cfapi {

HRESULT RegisterFullSyncRoot(const std::u16string& root, const std::u16string& provider_name,
                             const std::u16string& provider_version, const std::string& identity,
                             const std::string& file_identity, CF_REGISTER_FLAGS flags) {
  CF_SYNC_REGISTRATION reg{};
  reg.StructSize = sizeof reg;
  reg.ProviderName = provider_name.c_str();
  reg.ProviderVersion = provider_version.c_str();
  // The structures hold bare pointers into the caller's strings, which outlive this call. The
  // length is passed separately, so an identity may contain zero bytes.
  reg.SyncRootIdentity = identity.data();
  reg.SyncRootIdentityLength = static_cast<DWORD>(identity.size());
  reg.FileIdentity = file_identity.data();
  reg.FileIdentityLength = static_cast<DWORD>(file_identity.size());
  CF_SYNC_POLICIES policies{};
  policies.StructSize = sizeof policies;
  policies.Hydration = {CF_HYDRATION_POLICY_FULL, 0};
  policies.Population = {CF_POPULATION_POLICY_FULL, 0};
  policies.InSync = CF_INSYNC_POLICY_PRESERVE_INSYNC_FOR_SYNC_ENGINE;
  return CfRegisterSyncRoot(root.c_str(), &reg, &policies, flags);
}

}  // namespace zx::platform::cfapi
