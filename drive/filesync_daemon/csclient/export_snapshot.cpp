// Snapshots read through the export envelope: every page with all file versions and deleted
// entries, each file completed with its full block list.

#include <fmt/format.h>

#include "drive/filesync_daemon/csclient/export_client.hpp"
#include "drive/filesync_daemon/csclient/snapshot_cursor.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace pb = ::collection;

namespace {
constexpr std::uint64_t kFileBlocksPage = 100;
}  // namespace

Result<collection::IndexedSnapshot> ExportClient::Snapshot(const std::string& forUserID, const ID& collID,
                                                           const collection::SnapshotSeqCursor& seqCursor) {
  auto snap = collection::NewIndexedSnapshot(ws_->GetUserID());
  collection::SnapshotSeqCursor cursor = seqCursor;
  while (true) {
    auto page = snapshotPage(forUserID, collID, cursor);
    if (!page) return fail(page.error());
    page->clear_links();
    if (!page->has_more()) {
      collection::MergeSnapshots(snap, std::move(*page));
      return snap;
    }
    auto next = NextSnapshotCursor(cursor, *page);
    if (!next) return fail(next.error());
    collection::MergeSnapshots(snap, std::move(*page));
    cursor = *next;
  }
}

Result<pb::FSMessage_Snapshot> ExportClient::snapshotPage(const std::string& forUserID, const ID& collID,
                                                           const collection::SnapshotSeqCursor& seqCursor) {
  auto req = newRequest(pb::SNAPSHOT);
  req.set_collection_id(collID.str());
  req.set_for_user(forUserID);
  req.set_seq(seqCursor.Seq);
  auto* opts = req.mutable_snapshot();
  opts->set_subseq(seqCursor.Subseq);
  opts->set_include_deleted(true);
  opts->set_all_file_versions(true);
  auto answer = call(req);
  if (!answer) return fail(answer.error());
  pb::FSMessage_Snapshot page = std::move(*answer->mutable_snapshot());
  for (auto& file : *page.mutable_files()) {
    if (!file.data_omitted()) continue;
    auto blocks = FetchFileBlocks(collID, collection::ToID(file.id()));
    if (!blocks) return fail(blocks.error());
    file.clear_data();
    for (auto& b : *blocks) *file.add_data() = std::move(b);
  }
  return page;
}

Result<std::vector<pb::FSMessage_Block>> ExportClient::FetchFileBlocks(const ID& collID, const ID& fileID) {
  std::vector<pb::FSMessage_Block> out;
  std::uint64_t offset = 0;
  while (true) {
    auto req = newRequest(pb::FETCH_FILE_BLOCKS);
    req.set_collection_id(collID.str());
    req.set_id(fileID.str());
    req.mutable_fetch_file_blocks()->set_offset(offset);
    req.mutable_fetch_file_blocks()->set_limit(kFileBlocksPage);
    auto answer = call(req);
    if (!answer) return fail(answer.error());
    if (!answer->has_file_blocks()) return out;
    auto& page = *answer->mutable_file_blocks();
    for (auto& b : *page.mutable_blocks()) out.push_back(std::move(b));
    if (!page.has_more()) return out;
    // A page without blocks that says more would be asked again from the same offset for ever.
    if (page.blocks_size() == 0)
      return fail(fmt::format("FETCH_FILE_BLOCKS of file {} says more at offset {} but holds no blocks",
                              fileID.UUID(), offset));
    offset += static_cast<std::uint64_t>(page.blocks_size());
  }
}

}  // namespace zx::csclient
