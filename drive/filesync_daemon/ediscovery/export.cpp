#include "drive/filesync_daemon/ediscovery/export.hpp"

#include <thread>

#include "drive/filesync_daemon/ediscovery/export_store.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::ediscovery {

snapshotDownloader::snapshotDownloader(exportStore& store, blockStoreI& blockStore, collection::ID collID,
                                       std::string defCollID, std::string userID, Context cancelled,
                                       preparedSnapshotI& snapshot, bool includeAllVersions)
    : store(store),
      blockStore(blockStore),
      collID(collID),
      defCollID(std::move(defCollID)),
      userID(std::move(userID)),
      snapshot(snapshot),
      cancelled(std::move(cancelled)),
      includeAllVersions(includeAllVersions) {}

void snapshotDownloader::download() {
  // Raised once every item has been handed over; it derives from the job's signal, so the
  // loop ends on whichever comes first.
  const Cancellable done = with_cancel(cancelled);
  std::thread loop([this, handedOver = done.ctx] { syncLoop(handedOver); });

  auto defColl = collection::UUIDToID(defCollID);
  const bool isDefColl = defColl && *defColl == collID;
  auto items = snapshot.GetDirs(isDefColl);
  auto files = snapshot.GetFiles(isDefColl);
  items.insert(items.end(), files.begin(), files.end());
  for (auto& item : items) {
    if (!next.send(item, cancelled)) break;
  }
  done.cancel();
  loop.join();
}

void snapshotDownloader::syncLoop(const Context& handedOver) {
  for (;;) {
    auto item = next.receive(handedOver);
    if (!item) return;
    auto& it = **item;
    auto seen = store.isDone(it.ID(), it.Version(), collID, userID);
    if (!seen) {
      logErr(seen.error(), it);
      continue;
    }
    if (*seen) continue;
    if (auto st = it.Download(cancelled, blockStore, includeAllVersions); !st) {
      logErr(st.error(), it);
      continue;
    }
    if (auto st = store.markDone(it.ID(), it.Version(), collID, userID); !st) logErr(st.error(), it);
  }
}

// The item is named by id, version and the length of its path: the path holds decrypted names.
void snapshotDownloader::logErr(const Error& err, const downloadableI& item) const {
  logging::UserField(userID)
      .WithField("err", err)
      .WithField("downloadable", item.ID().String())
      .WithField("version", item.Version().String())
      .WithField("pathBytes", static_cast<std::uint64_t>(item.Path().size()))
      .Error("failed to download");
}

}  // namespace zx::ediscovery
