/*
 * Supplies a settings object whose answers are set by assigning fields, and a collections monitor
 * that caches what it fetches. The monitor serves a lookup from its cache and goes to the client
 * on a miss, while a refresh fetches again and replaces the cached entry. Both routes store
 * through the same loader, and one recursive mutex guards the cache.
 */
#pragma once

// Test pieces for the sync engine: a user's settings, a collections monitor that fetches from
// the stand-in over loopback, and the read keys of protocol-2 paths taken from the collection's
// own access-control tree.

#include <unordered_map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "drive/filesync_daemon/cmonitor/cmonitor.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/filesync/sync_config.hpp"
#include "drive/filesync_daemon/util/module_config.hpp"

namespace zx::filesync::testing {

// Accessors read the fields at the time of the call, so a test may fill them in after
// construction. DaemonDir() and GetUserRoot() both answer with userRoot.
class TestSyncConfig final : public SyncConfig {
 public:
  std::string userID;
  std::string userRoot;
  std::string dataDir;
  std::string tempDir;
  std::string backendHTTP;
  std::string backendWS;
  bool localSync = false;
  std::shared_ptr<const collection::CollectionV1> defaultCollection;
  std::shared_ptr<const collection::PrivateKeyI> userKey;
  std::shared_ptr<collection::DeviceKeyI> deviceKey;
  util::ModuleConfigMap modules;

  std::string BackendHTTPAddress() const override { return backendHTTP; }
  std::string BackendWSAddress() const override { return backendWS; }
  std::string CryptoAddress() const override { return ""; }
  std::string DaemonDir() const override { return userRoot; }
  std::string DataDir() const override { return dataDir; }
  std::shared_ptr<const collection::CollectionV1> GetDefaultCollection() const override { return defaultCollection; }
  // Without a device key the ID is an empty string, so tests that need no device can leave the key
  // null.
  std::string GetDeviceID() const override { return deviceKey ? deviceKey->GetDeviceID() : ""; }
  std::shared_ptr<collection::DeviceKeyI> GetDeviceKey() const override { return deviceKey; }
  std::string GetUserID() const override { return userID; }
  std::shared_ptr<const collection::PrivateKeyI> GetUserKey() const override { return userKey; }
  std::string GetUserRoot() const override { return userRoot; }
  bool LocalSync() const override { return localSync; }
  // Returns a reference to the member, so this object must outlive whoever keeps the result.
  const util::ModuleConfigMapI& ModuleConfigMap() const override { return modules; }
  std::string ZXName() const override { return "Zembrix"; }
  std::vector<util::Proxies> Proxies() const override { return {}; }
  std::string TempDir() const override { return tempDir; }
};

// Collections fetched through a client of the user and kept until refreshed.
class FetchingMonitor final : public cmonitor::CollectionsMonitorI {
 public:
  FetchingMonitor(std::shared_ptr<csclient::CSClientI> ws, ID defaultID) : ws_(std::move(ws)), default_(defaultID) {}

  Result<cmonitor::CollectionPtr> Collection(const ID& id) override {
    {
      // The lock ends with this block, so a slow fetch on a miss does not block other lookups. Two
      // callers missing the same ID may both fetch, and the later store wins.
      std::lock_guard lock(mu_);
      if (auto it = cache_.find(id); it != cache_.end()) return it->second;
    }
    return load(id);
  }
  Status RefreshCollection(const ID& id) override {
    std::lock_guard lock(mu_);
    // Counted before the fetch, so failed refreshes count too. A failed one leaves the earlier
    // cached collection in place.
    ++refreshes[id];
    auto got = load(id);
    if (!got) return fail(got.error());
    return {};
  }
  cmonitor::CollectionMap Collections() const override {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, which later refreshes do not change.
    return cache_;
  }
  cmonitor::CollectionMap GroupCollections() const override { return {}; }
  ID DefaultCollectionID() const override { return default_; }

  std::unordered_map<ID, int> refreshes;

 private:
  Result<cmonitor::CollectionPtr> load(const ID& id) {
    auto got = ws_->FetchCollection(id);
    if (!got) return fail(got.error());
    cmonitor::CollectionPtr coll = *got;
    std::lock_guard lock(mu_);  // Collection() fetches outside the lock
    cache_[id] = coll;
    return coll;
  }

  std::shared_ptr<csclient::CSClientI> ws_;
  ID default_;
  // Recursive because RefreshCollection() holds it while load() locks it again on the same thread.
  // With a plain mutex that second lock would be undefined behaviour, typically a deadlock.
  mutable std::recursive_mutex mu_;
  cmonitor::CollectionMap cache_;
};

}  // namespace zx::filesync::testing
