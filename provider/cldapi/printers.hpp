#pragma once

// The platform's values and this package's records as text for the logs: each enumeration by
// the platform's constant name, a value without a name by its type's fallback text.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/cfapi/cfapi.h"
#include "provider/cldapi/keys.hpp"
#include "provider/cldapi/placeholder_records.hpp"
#include "provider/cldapi/requests.hpp"
#include "provider/cldapi/sync_root.hpp"

namespace zx::skyfold::cldapi {

using CF_HYDRATION_POLICY_PRIMARY = std::uint16_t;
using CF_HYDRATION_POLICY_MODIFIER = std::uint16_t;
using CF_POPULATION_POLICY_PRIMARY = std::uint16_t;
using CF_POPULATION_POLICY_MODIFIER = std::uint16_t;
using platform::cfapi::CF_PLACEHOLDER_MANAGEMENT_POLICY;
using platform::cfapi::CF_PLACEHOLDER_STATE;

std::string OperationTypeString(CF_OPERATION_TYPE v);
std::string InSyncPolicyString(CF_INSYNC_POLICY v);
std::string DeleteCompletionFlagsString(CF_CALLBACK_DELETE_COMPLETION_FLAGS v);
std::string DeleteFlagsString(CF_CALLBACK_DELETE_FLAGS v);
std::string CloseCompletionFlagsString(CF_CALLBACK_CLOSE_COMPLETION_FLAGS v);
std::string OpenCompletionFlagsString(CF_CALLBACK_OPEN_COMPLETION_FLAGS v);
std::string TransferPlaceholdersFlagsString(CF_OPERATION_TRANSFER_PLACEHOLDERS_FLAGS v);
std::string FetchDataFlagsString(CF_CALLBACK_FETCH_DATA_FLAGS v);
std::string DehydrationReasonString(CF_CALLBACK_DEHYDRATION_REASON v);
std::string InSyncStateString(CF_IN_SYNC_STATE v);
std::string PinStateString(CF_PIN_STATE v);
std::string RenameFlagsString(CF_CALLBACK_RENAME_FLAGS v);
std::string HydrationPolicyPrimaryString(CF_HYDRATION_POLICY_PRIMARY v);
std::string HydrationPolicyModifierString(CF_HYDRATION_POLICY_MODIFIER v);
std::string PopulationPolicyPrimaryString(CF_POPULATION_POLICY_PRIMARY v);
std::string PopulationPolicyModifierString(CF_POPULATION_POLICY_MODIFIER v);
std::string HardLinkPolicyString(CF_HARDLINK_POLICY v);
std::string RegisterFlagString(CF_REGISTER_FLAG v);
std::string PlaceholderManagementPolicyString(CF_PLACEHOLDER_MANAGEMENT_POLICY v);
std::string CancelFlagsString(CF_CALLBACK_CANCEL_FLAGS v);

// The names of the six state bits that are set, joined with " | "; other bits are ignored.
std::string PlaceholderStateString(CF_PLACEHOLDER_STATE v);

std::string String(const RequestContext& rc);
std::string String(const EntryInfoRequest& entry);
std::string String(const CbKeys& keys);
std::string String(const SyncRegistration& registration);
std::string String(const HydrationPolicy& policy);
std::string String(const PopulationPolicy& policy);
std::string String(const SyncPolicies& policies);
std::string String(const SyncRootStandardInfo& info);
std::string String(const OpInfo& op);
std::string String(const cfSyncStatus& status);
std::string String(const OpParamTransferPlaceholders& params);

// A point in time as "2006-01-02 15:04:05.999999999 -0700 MST": in the zone of the offset it was
// written with, or the local zone when none is given.
std::string TimeString(std::chrono::system_clock::time_point t, std::optional<std::chrono::seconds> offset = {});

}  // namespace zx::skyfold::cldapi
