#pragma once

// The download of one prepared collection: the job's task hands the items over one at a time
// (folders first) to a loop task that skips what the export store holds, writes the rest and
// records each item written.

#include <memory>
#include <string>

#include "common/channel.hpp"
#include "common/context.hpp"
#include "drive/filesync_daemon/ediscovery/prepared_snapshot.hpp"

namespace zx::ediscovery {

class exportStore;

class snapshotDownloader {
 public:
  snapshotDownloader(exportStore& store, blockStoreI& blockStore, collection::ID collID, std::string defCollID,
                     std::string userID, Context cancelled, preparedSnapshotI& snapshot, bool includeAllVersions);

  // Returns once the loop has ended: every item was handed over, or the job was cancelled.
  void download();

 private:
  void syncLoop(const Context& handedOver);
  void logErr(const Error& err, const downloadableI& item) const;

  exportStore& store;
  blockStoreI& blockStore;
  const collection::ID collID;
  const std::string defCollID;
  const std::string userID;
  preparedSnapshotI& snapshot;
  const Context cancelled;
  Channel<std::shared_ptr<downloadableI>> next{0};
  const bool includeAllVersions;
};

}  // namespace zx::ediscovery
