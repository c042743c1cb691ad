#include "drive/cli/cmd/snapshot_paging.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "common/channel.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/snapshot_cursor.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::cmd {

namespace {

using Page = std::shared_ptr<::collection::FSMessage_Snapshot>;
constexpr std::size_t kPagesAhead = 10;

}  // namespace

collection::IndexedSnapshot fetchSnapshotPages(csclient::CSClientI& ws, const collection::CollectionI& coll,
                                               const std::optional<collection::ID>& dirID,
                                               const std::function<void(const std::string&)>& reportPage) {
  const auto keys = coll.GetKeys();
  if (!keys) logging::UserField(ws.GetUserID()).Fatal("collection has no keys");
  // A failed page travels to the command's thread, which ends the process with it.
  Channel<Result<Page>> pages(kPagesAhead);
  std::jthread paging([&] {
    collection::SnapshotSeqCursor cursor;
    while (true) {
      const auto start = std::chrono::steady_clock::now();
      auto page = ws.SnapshotPageDefaultLimit(coll.GetID(), dirID, cursor, *keys, false, false, true);
      if (!page) {
        (void)pages.send(std::move(page));
        break;
      }
      const Page got = *page;
      if (got && got->has_more()) {
        auto next = csclient::NextSnapshotCursor(cursor, *got);
        if (!next) {
          (void)pages.send(fail(next.error()));
          break;
        }
        cursor = *next;
      } else if (got) {
        cursor = {got->cursor_seq(), got->cursor_subseq()};
      }
      if (!pages.send(got)) break;
      reportPage(fmt::format("Snapshot paging took about {:.3f}s. Next snapshot sequence {}, {}\n",
                             std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                             got ? cursor.Seq : 0, got ? cursor.Subseq : 0));
      if (!got || !got->has_more()) break;
    }
    pages.close();
  });
  auto snap = collection::NewIndexedSnapshot(ws.GetUserID());
  while (auto page = pages.receive()) {
    if (!*page) logging::UserField(ws.GetUserID()).WithError(page->error()).Fatal(page->error().message());
    if (**page) collection::MergeSnapshots(snap, std::move(***page));
  }
  return snap;
}

collection::IndexedSnapshot fetchCollectionSnapshotPages(csclient::CSClientI& ws, const collection::CollectionI& coll,
                                                         const std::function<void(const std::string&)>& reportPage) {
  const collection::ID root = coll.RootNodeID();
  return fetchSnapshotPages(ws, coll, root.IsZero() ? std::nullopt : std::optional<collection::ID>(root), reportPage);
}

}  // namespace zx::cmd
