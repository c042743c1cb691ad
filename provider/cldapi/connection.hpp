#pragma once

// Connecting a registered sync root to the provider's callbacks, and the calls made with a
// connection's keys: progress reports and transfer keys.

#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/cldapi/callback_context.hpp"
#include "provider/cldapi/keys.hpp"

namespace zx::skyfold::cldapi {

using platform::win32::HANDLE;

// One entry of the callback table, in the platform's layout.
struct CbRegistration {
  CF_CALLBACK_TYPE CbType;
  platform::cfapi::CF_CALLBACK CbPtr;
};

inline constexpr CF_CONNECT_FLAGS kConnectFlags =
    platform::cfapi::CF_CONNECT_FLAG_REQUIRE_PROCESS_INFO | platform::cfapi::CF_CONNECT_FLAG_REQUIRE_FULL_FILE_PATH;

// Connects the root with the callback table, whose last entry is the end row
// (CF_CALLBACK_TYPE_NONE). The context's address is handed back with every callback, so it
// must stay alive for as long as the connection lasts.
zx::Result<CF_CONNECTION_KEY> ConnectSyncRoot(std::string_view syncRootPath, CallBackContext& callbackContext,
                                              std::span<const CbRegistration> callbackTable,
                                              const zx::log::Entry& log);
zx::Status DisconnectSyncRoot(CF_CONNECTION_KEY connectionKey, const zx::log::Entry& log);

zx::Status CfReportProviderProgress(const CbKeys& keys, std::int64_t completed, std::int64_t total);

zx::Result<CF_TRANSFER_KEY> GetTransferKey(HANDLE handle);
// Reports no failure of the platform's.
zx::Status ReleaseTransferKey(HANDLE handle, CF_TRANSFER_KEY transferKey);

}  // namespace zx::skyfold::cldapi
