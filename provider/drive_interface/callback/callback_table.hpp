#pragma once

// The fourteen callbacks handed to the platform when a user's sync root is connected, and the
// native entries behind them. An entry that carries work copies what the platform gave it and
// posts the typed request on the user's channel for its kind; the other entries only log.

#include <cstdint>
#include <vector>

#include "provider/cldapi/callback_records.hpp"
#include "provider/cldapi/connection.hpp"

namespace zx::skyfold::callback {

using platform::cfapi::CF_CALLBACK_INFO;
using platform::cfapi::CF_CALLBACK_PARAMETERS;

// In the order the platform is given them; the last row is the end row.
std::vector<cldapi::CbRegistration> InitCbTable();

// The entries, with the result word of the provider's callback form (`cldapi::Success` or
// `cldapi::Failed`); the platform never sees it.
std::uint64_t FetchDataCallback(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);
std::uint64_t FetchPlaceholdersCallback(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);
std::uint64_t NoOpsValidateData(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);
std::uint64_t CancelFetchDataCallback(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);
std::uint64_t NoOpsCancelFetchPlaceholders(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);
std::uint64_t NotifyOpenCompletionCallback(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);
std::uint64_t NotifyCloseCompletionCallback(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);
std::uint64_t NoOpsNotifyDehydrate(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);
std::uint64_t NoOpsNotifyDehydrateCompletion(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);
std::uint64_t NotifyDeleteCallBack(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);
std::uint64_t NotifyDeleteCompletionCallback(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);
std::uint64_t NotifyRenameOrMoveCallback(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);
std::uint64_t RenameOrMoveCompletionCallback(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);
std::uint64_t NoOps(const CF_CALLBACK_INFO* info, const CF_CALLBACK_PARAMETERS* params);

}  // namespace zx::skyfold::callback
