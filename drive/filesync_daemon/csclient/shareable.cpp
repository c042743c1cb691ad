// Promotion of a protocol-1 directory into a shared collection of its own: the directory's
// content is copied under the new collection's keys in phased BULK_UPDATE batches, then the
// server is asked to replace the directory by a link to the new collection.

#include <chrono>
#include <span>

#include <fmt/format.h>

#include "drive/filesync_daemon/collection/indexed_snapshot.hpp"
#include "drive/filesync_daemon/collection/rekey.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/request_support.hpp"
#include "drive/filesync_daemon/csclient/snapshot.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace {

using Clock = std::chrono::steady_clock;
using collection::kNewest;
// Used for progress lines and log fields only. The loops run over the phase list itself, so adding
// or removing a phase means changing this number as well.
constexpr int kBulkUpdatePhases = 4;

double elapsedSeconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The names are those given to the phases in BulkUpdate. An unknown name still gives a usable
// label, for example "updating links" for "links".
std::string bulkUpdateProgressLabel(std::string_view name) {
  if (name == "blocks") return "updating encrypted blocks";
  if (name == "deletes") return "deleting old shared metadata";
  if (name == "creates") return "creating shared metadata";
  if (name == "updates") return "updating existing shared metadata";
  return fmt::format("updating {}", name);
}

// Rounds up so that a partly filled last batch is counted: 250 actions at 100 per batch give (250
// + 99) / 100 = 3. The size must be at least 1, which BulkUpdate checks before any plan is made.
int bulkUpdateNumBatches(std::int64_t total, std::int64_t size) {
  if (total == 0) return 0;
  return static_cast<int>((total + size - 1) / size);
}

// One list of the copy plan. `fill` puts a slice of the list into the batch request's own list.
struct bulkUpdatePhasePlan {
  std::string actionType;
  std::string actionName;
  std::string progressLabel;
  std::int64_t totalActions = 0;
  int totalBatches = 0;
  // Covers the items from first up to but not including last. The caller keeps both within the
  // list.
  std::function<void(::collection::FSRequest_BulkUpdate&, std::int64_t first, std::int64_t last)> fill;
};

// Wraps one typed list so that phases with different item types can be handled by the same loop.
// `add` returns the request's own list to append to. The plan refers to `items` without copying,
// so that vector must outlive it and must not change meanwhile.
template <typename Item, typename Add>
bulkUpdatePhasePlan phasePlan(std::string name, const std::vector<Item>& items, std::int64_t size, Add add) {
  bulkUpdatePhasePlan p;
  p.actionType = name;
  p.progressLabel = bulkUpdateProgressLabel(name);
  // The name is moved last, because the two lines before still read it.
  p.actionName = std::move(name);
  p.totalActions = static_cast<std::int64_t>(items.size());
  p.totalBatches = bulkUpdateNumBatches(p.totalActions, size);
  p.fill = [&items, add](::collection::FSRequest_BulkUpdate& bulk, std::int64_t first, std::int64_t last) {
    auto* list = add(bulk);
    list->Reserve(static_cast<int>(last - first));
    for (const auto& item : std::span(items).subspan(first, last - first)) *list->Add() = item;
  };
  return p;
}

}  // namespace

// Plans the whole copy first, then sends it phase by phase, each phase cut into batches of at most
// the client's action limit. Batches go out one at a time and the first failure ends the call.
// Batches sent before it are not taken back here, so an error can leave the new collection partly
// filled.
Status Client::BulkUpdate(const ID& collID, const collection::IndexedSnapshot& snap,
                          const collection::PermissionRoleKey& originalReaderKey, const ID& dirID,
                          const collection::CollectionV1& newCollection, const std::string& dirName,
                          const std::vector<SnapshotRequestOption>& opts) {
  (void)dirName;  // a decrypted name: it stays out of the log, which names the directory by id
  snapshotRequestOptions options;
  // Options are applied in order, so a later one can overwrite what an earlier one set.
  for (const auto& o : opts) o(options);
  const auto& progress = options.progress;
  // The progress callback is optional. Both helpers test it, so the code below can report without
  // checking.
  auto report = [&](const std::string& line) {
    if (progress) progress(line);
  };
  auto reportElapsed = [&](Clock::time_point since, const std::string& text) {
    if (progress) progress(snapshotProgressWithElapsed(Clock::now() - since, text));
  };
  const auto start = Clock::now();
  const auto base = logging::UserField(GetUserID());
  base.WithField("collID", collID.UUID())
      .WithField("dirID", dirID.UUID())
      .WithField("newCollID", newCollection.ID.UUID())
      .Info("starting bulk update");

  const auto rekeyStart = Clock::now();
  if (!newCollection.Keys) return fail("BulkUpdate: new collection has no keys");
  const auto newReaderKey = newCollection.Keys->ReaderKey(kNewest);
  if (!newReaderKey) return fail("BulkUpdate: new collection has no reader key");
  // The full plan is computed in memory before anything is sent, so a rekeying failure sends no
  // batch at all.
  auto plan = collection::RekeyDirectoryFromSnapshot(collID, snap, originalReaderKey, *newReaderKey, dirID,
                                                     newCollection, GetUserID());
  if (!plan) return fail(plan.error());
  reportElapsed(rekeyStart, "rekeying directory snapshot");
  base.WithField("elapsedSec", elapsedSeconds(rekeyStart)).Info("rekeyed directory snapshot");

  const std::int64_t size = GetMaxBulkUpdateActions();
  // A size of zero would divide by zero when the batches are counted, so it is rejected before the
  // phases are set up.
  if (size < 1) return fail(fmt::format("maxBulkUpdateActions must be positive, got {}", size));

  using BU = ::collection::FSRequest_BulkUpdate;
  // The order of this list is the order of sending: blocks, then deletes, creates and updates. The
  // entries refer to vectors inside `plan`, which stays alive until the function returns.
  const std::vector<bulkUpdatePhasePlan> phases{
      phasePlan("blocks", plan->Blocks, size, [](BU& b) { return b.mutable_new_blocks(); }),
      phasePlan("deletes", plan->Deletes, size, [](BU& b) { return b.mutable_deleted_entries(); }),
      phasePlan("creates", plan->Creates, size, [](BU& b) { return b.mutable_new_entries(); }),
      phasePlan("updates", plan->Updates, size, [](BU& b) { return b.mutable_updated_entries(); }),
  };
  std::int64_t totalActions = 0, totalBatches = 0;
  for (const auto& p : phases) {
    totalActions += p.totalActions;
    totalBatches += p.totalBatches;
  }
  report(fmt::format("bulk update plan: {} phases, {} actions, {} batches", kBulkUpdatePhases, totalActions,
                     totalBatches));
  for (std::size_t i = 0; i < phases.size(); ++i)
    report(fmt::format("  phase {} of {}: {}: {} actions in {} batches", i + 1, kBulkUpdatePhases,
                       phases[i].progressLabel, phases[i].totalActions, phases[i].totalBatches));

  // A missing writer key is an error only once a phase has something to send. A plan without
  // actions therefore succeeds without one.
  const auto writerKey = newCollection.Keys->WriterKey(kNewest);
  for (std::size_t i = 0; i < phases.size(); ++i) {
    const auto& p = phases[i];
    const int phase = static_cast<int>(i + 1);
    const auto phaseStart = Clock::now();
    const auto phaseEntry =
        base.WithField("actionType", p.actionType).WithField("phase", phase).WithField("totalPhases", kBulkUpdatePhases);
    phaseEntry.WithField("totalActions", p.totalActions)
        .WithField("totalBatches", p.totalBatches)
        .Info("starting bulk update action type");
    if (p.totalActions == 0) {
      report(fmt::format("phase {} of {}: {}: no actions, skipped", phase, kBulkUpdatePhases, p.progressLabel));
      phaseEntry.Info("skipped bulk update action type with no actions");
      continue;
    }
    if (!writerKey) return fail("BulkUpdate: new collection has no writer key");
    const auto signer = roleSigner(FSRole::WRITER, *writerKey);
    report(fmt::format("starting phase {} of {}: {} ({} actions in {} batches)", phase, kBulkUpdatePhases,
                       p.progressLabel, p.totalActions, p.totalBatches));
    for (int b = 0; b < p.totalBatches; ++b) {
      // With 250 actions and a size of 100, the third batch has b = 2, so it runs from 200 to
      // min(300, 250) = 250 and carries 50 actions. The cast comes before the product so that it
      // is computed in 64 bits.
      const std::int64_t first = static_cast<std::int64_t>(b) * size;
      const std::int64_t last = std::min(first + size, p.totalActions);
      report(fmt::format("  sending batch {} of {}: {} actions", b + 1, p.totalBatches, last - first));
      // Each batch gets a fresh request, as fill only appends and a reused one would repeat
      // earlier items. It is addressed to the new collection and signed with that collection's
      // writer key, not with a key of the original.
      auto req = newClientRequest(*this, ::collection::BULK_UPDATE);
      req.set_collection_id(newCollection.ID.str());
      p.fill(*req.mutable_bulk_update(), first, last);
      const auto batchStart = Clock::now();
      auto sent = CallAndCheckStatus(req, signer);
      const auto batchEntry = phaseEntry.WithField("batch", b + 1)
                                  .WithField("totalBatches", p.totalBatches)
                                  .WithField("batchActions", last - first)
                                  .WithField("elapsedSec", elapsedSeconds(batchStart));
      // The failed batch is logged with its number and duration before the error is returned,
      // which shows how far the copy got.
      if (!sent) {
        batchEntry.WithError(sent.error()).Warn("failed bulk update batch");
        return fail(sent.error());
      }
      batchEntry.Info("sent bulk update batch");
      reportElapsed(batchStart, fmt::format("  sent batch {} of {}: {} actions", b + 1, p.totalBatches, last - first));
    }
    reportElapsed(phaseStart, fmt::format("finished phase {} of {}: {}", phase, kBulkUpdatePhases, p.progressLabel));
    phaseEntry.WithField("totalActions", p.totalActions)
        .WithField("totalBatches", p.totalBatches)
        .WithField("elapsedSec", elapsedSeconds(phaseStart))
        .Info("completed bulk update action type");
  }
  base.WithField("elapsedSec", elapsedSeconds(start)).Info("completed bulk update");
  return {};
}

// Copies first and asks for the replacement second, so the server is never told to link to a
// collection whose copy failed. The two steps use different authority: the batches are signed by
// the new collection's writer, this request by the original collection's owner.
Result<::collection::FSMessage> Client::MakeShareable(const ::collection::FSMessage_Dir* fromDir, const ID& linkID,
                                                      const collection::Version& linkVersion, const ID& collID,
                                                      const collection::IndexedSnapshot& snap,
                                                      const collection::PermissionKeys& originalKeys, const ID& dirID,
                                                      const collection::CollectionV1& newCollection,
                                                      const std::string& dirName,
                                                      const std::vector<SnapshotRequestOption>& opts) {
  if (auto st = BulkUpdate(collID, snap, originalKeys.ReaderKeys, dirID, newCollection, dirName, opts); !st)
    return fail(st.error());
  const auto ownerKey = originalKeys.OwnerKey(kNewest);
  if (!ownerKey) return fail("MakeShareable: the collection has no owner key");
  auto req = newClientRequest(*this, ::collection::MAKE_SHAREABLE);
  req.set_collection_id(collID.str());
  auto* m = req.mutable_make_shareable();
  // Without a source directory, its id and version are left unset in the request, and the link
  // fields alone describe what is replaced.
  if (fromDir) {
    m->set_dir_id(fromDir->id());
    m->set_dir_version(fromDir->version());
  }
  m->set_link_id(linkID.str());
  m->set_link_version(linkVersion.str());
  m->set_linked_collection_id(newCollection.ID.str());
  // Passes the sequence number of the same snapshot the copy was made from, tying the request to
  // the state that was copied.
  m->set_seq(snap.Seq);
  return Call(req, roleSigner(FSRole::OWNER, *ownerKey));
}

}  // namespace zx::csclient
