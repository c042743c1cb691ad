#pragma once

// For tests and benchmarks: the user's sync root registered and connected on a temporary
// volume, with callbacks for fetching data and placeholders, deletes and renames that post each
// request with its keys on the user's channel, as the provider's own entries do.

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "platform/cfapi/cfapi.h"
#include "platform/fs/fs.hpp"
#include "platform/win32/testing.hpp"
#include "provider/cldapi/callback_context.hpp"
#include "provider/cldapi/connection.hpp"
#include "provider/cldapi/sync_root.hpp"

namespace zx::skyfold::cldapi::testing {

inline const std::string kConnectedRoot = "C:\\Users\\u1\\Zembrix-u1";

inline void PostFetchData(const platform::cfapi::CF_CALLBACK_INFO* info,
                          const platform::cfapi::CF_CALLBACK_PARAMETERS* params) {
  FetchDataRequest r;
  r.CbKeys = {info->ConnectionKey, info->TransferKey, info->RequestKey};
  r.RequiredFileOffset = params->FetchData.RequiredFileOffset.QuadPart;
  r.RequiredLength = params->FetchData.RequiredLength.QuadPart;
  auto* cb = static_cast<CallBackContext*>(info->CallbackContext);
  r.CbContext = cb->shared_from_this();
  (void)cb->Post(std::move(r));
}

// For the requests that carry nothing but their keys.
template <class R>
void PostKeys(const platform::cfapi::CF_CALLBACK_INFO* info, const platform::cfapi::CF_CALLBACK_PARAMETERS*) {
  R r;
  r.CbKeys = {info->ConnectionKey, info->TransferKey, info->RequestKey};
  auto* cb = static_cast<CallBackContext*>(info->CallbackContext);
  r.CbContext = cb->shared_from_this();
  (void)cb->Post(std::move(r));
}

class ConnectedRoot {
 public:
  // Fails with the step's error; the root stays connected until the object goes.
  zx::Status Connect() {
    ::setenv("USERPROFILE", "C:\\Users\\u1", 1);
    if (auto made = platform::fs::MkdirAll(kConnectedRoot); !made) return zx::fail(made.error());
    const std::vector<std::uint8_t> rootIdentity(175, 1);
    if (auto registered = RegisterSyncRoot(kConnectedRoot, "u1", rootIdentity, platform::cfapi::CF_REGISTER_FLAG_NONE, {});
        !registered) {
      return registered;
    }
    cb = NewCallBackContext(zx::Context());
    auto connected = ConnectSyncRoot(kConnectedRoot, *cb, kTable, {});
    if (!connected) return zx::fail(connected.error());
    key = *connected;
    return {};
  }
  ~ConnectedRoot() {
    if (key != 0) (void)DisconnectSyncRoot(key, {});
    ::unsetenv("USERPROFILE");
  }

  std::string Path(const std::string& name) const { return kConnectedRoot + "\\" + name; }

  platform::win32::testing::TempWindows win;
  std::shared_ptr<CallBackContext> cb;
  CF_CONNECTION_KEY key = 0;

 private:
  static constexpr CbRegistration kTable[] = {
      {platform::cfapi::CF_CALLBACK_TYPE_FETCH_DATA, &PostFetchData},
      {platform::cfapi::CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS, &PostKeys<FetchPlaceholderRequest>},
      {platform::cfapi::CF_CALLBACK_TYPE_NOTIFY_DELETE, &PostKeys<NotifyDeleteRequest>},
      {platform::cfapi::CF_CALLBACK_TYPE_NOTIFY_RENAME, &PostKeys<NotifyRenameOrMoveRequest>},
      {platform::cfapi::CF_CALLBACK_TYPE_NONE, nullptr},
  };
};

}  // namespace zx::skyfold::cldapi::testing
