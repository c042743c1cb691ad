#pragma once

// What the user's services need of a syncer manager, and how one is started. The bring-up keeps
// one alive per user; the engine's manager of version 1 or 2 is started through InitAndRunFunc.

#include <cstdint>
#include <functional>
#include <memory>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/filesync/sync_config.hpp"

namespace zx::cmonitor {
class CollectionsMonitor;
}
namespace zx::asyncjob {
class AsyncJobManager;
}
namespace zx::csclient {
class Client;
class BackendHTTPClientI;
}  // namespace zx::csclient

namespace zx::cached {

class SyncManagerI {
 public:
  virtual ~SyncManagerI() = default;
  // 1 with local sync, 2 without.
  virtual std::uint64_t Version() const = 0;
  virtual bool IsStopped() const = 0;
  // Idempotent; must not call back into the user that holds the manager.
  virtual void Stop() = 0;
};

// Everything a manager is started with; the pointers outlive the manager (the user holds them
// and stops the manager first).
struct SyncerManagerArgs {
  Context ctx;  // the user's stop context
  std::shared_ptr<const filesync::SyncConfig> config;
  cmonitor::CollectionsMonitor* collectionsMonitor = nullptr;
  asyncjob::AsyncJobManager* asyncJobGM = nullptr;
  std::shared_ptr<csclient::Client> ws;
  filesync::CloudLockStatusUpdater updateCloudLockStatus;
  std::shared_ptr<csclient::BackendHTTPClientI> csHTTPClient;
};

// Starts a manager whose loops run on success.
using InitAndRunFunc = std::function<Result<std::shared_ptr<SyncManagerI>>(const SyncerManagerArgs& args)>;

// The two versions; each may be left empty, which makes every start of that version fail.
struct SyncerManagerStarters {
  InitAndRunFunc v1;  // local sync on
  InitAndRunFunc v2;  // local sync off
};

}  // namespace zx::cached
