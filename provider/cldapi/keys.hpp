#pragma once

// The platform's key and flag types as the provider passes them through, unchanged.

#include "platform/cfapi/cfapi.h"

namespace zx::skyfold::cldapi {

using platform::win32::DWORD;
using platform::cfapi::CF_CONNECTION_KEY;
using platform::cfapi::CF_TRANSFER_KEY;
using platform::cfapi::CF_REQUEST_KEY;
using platform::cfapi::CF_CONNECT_FLAGS;
using platform::cfapi::CF_REGISTER_FLAGS;
using CF_REGISTER_FLAG = platform::cfapi::CF_REGISTER_FLAGS;
using platform::cfapi::CF_SYNC_PROVIDER_STATUS;
using platform::cfapi::CF_CALLBACK_TYPE;
using platform::cfapi::CF_INSYNC_POLICY;
using platform::cfapi::CF_HARDLINK_POLICY;

// The platform's flag and reason words of the callbacks, 32 bits each.
using CF_CALLBACK_FETCH_DATA_FLAGS = DWORD;
using CF_CALLBACK_DEHYDRATION_REASON = DWORD;
using CF_CALLBACK_CANCEL_FLAGS = DWORD;
using CF_CALLBACK_FETCH_PLACEHOLDERS_FLAGS = DWORD;
using CF_CALLBACK_RENAME_FLAGS = DWORD;
using CF_CALLBACK_RENAME_COMPLETION_FLAGS = DWORD;
using CF_CALLBACK_DELETE_FLAGS = DWORD;
using CF_CALLBACK_DELETE_COMPLETION_FLAGS = DWORD;
using CF_CALLBACK_OPEN_COMPLETION_FLAGS = DWORD;
using CF_CALLBACK_CLOSE_COMPLETION_FLAGS = DWORD;

}  // namespace zx::skyfold::cldapi
