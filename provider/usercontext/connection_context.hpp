#pragma once

// The sync root's platform connection as one user holds it: the key every transfer and
// acknowledgement quotes, whether the provider has paused the connection, and the cloud-lock
// flag that shares their lock.

#include <mutex>
#include <shared_mutex>
#include <string>

#include "provider/cldapi/keys.hpp"

namespace zx::skyfold::usercontext {

struct ConnectionContext {
  // Guards the three fields below and IsCloudLocked of the user's UserInfo.
  std::shared_mutex mutex;
  cldapi::CF_CONNECTION_KEY connectionKey = 0;
  bool connectionPaused = false;
  std::string traceFromLastOperation;

  // Disconnects and reconnects take turns, so that the key and the paused flag always belong
  // to the same completed operation.
  std::mutex connectMu;
};

}  // namespace zx::skyfold::usercontext
