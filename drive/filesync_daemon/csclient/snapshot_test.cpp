#include "drive/filesync_daemon/csclient/snapshot.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/csclient/snapshot_cursor.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {
namespace snapshot_test {

namespace pb = ::collection;
using collection::SnapshotSeqCursor;
using namespace std::chrono_literals;

const std::string kAlice = "alice@example.test";

std::string idOf(std::uint32_t n, char tag) {
  std::string id(16, tag);
  std::memcpy(id.data(), &n, sizeof n);
  return id;
}

pb::FSMessage_File file(std::uint32_t n, const std::string& parent, int blocks = 1) {
  pb::FSMessage_File f;
  f.set_id(idOf(n, 'f'));
  f.set_parent_id(parent);
  f.set_version(std::string(32, 'v'));
  for (int b = 0; b < blocks; ++b) f.add_data()->set_id(fmt::format("block-{}-{}", n, b));
  f.set_file_size(static_cast<std::uint64_t>(blocks) * (2 << 20));
  return f;
}

pb::FSMessage_Dir dir(std::uint32_t n, const std::string& parent) {
  pb::FSMessage_Dir d;
  d.set_id(idOf(n, 'd'));
  d.set_parent_id(parent);
  d.set_version(std::string(32, 'w'));
  return d;
}

// A bar that records how it was moved and can refuse to draw.
class RecordingBar final : public collection::ProgressBar {
 public:
  RecordingBar() : ProgressBar(0) {}
  Status Add(std::int64_t n) override {
    (void)ProgressBar::Add(n);
    if (refuse) return fail("bar is gone");
    return {};
  }
  bool refuse = false;
};

class Snapshots : public testing::StandInFixture {
 protected:
  void SetUp() override {
    StandInFixture::SetUp();
    alice = connect(kAlice);
    ASSERT_TRUE(alice);
    coll = init(*alice, 1, "Projects").AsCollection();
    ASSERT_TRUE(coll);
    root = coll->RootDirInfo->ID.str();
  }
  std::size_t received(pb::FSMethod m) const { return server->Received(m); }

  std::shared_ptr<Client> alice;
  std::shared_ptr<collection::CollectionV1> coll;
  std::string root;
};

TEST_F(Snapshots, AWholeCollectionIsPagedWithTheCursorAndOmittedBlockListsAreFilled) {
  std::vector<pb::FSMessage_File> files;
  for (std::uint32_t i = 0; i < 6001; ++i) files.push_back(file(i, root, i == 0 ? 250 : 1));
  store->AddFiles(coll->ID.str(), files);

  auto snap = alice->Snapshot(coll->ID, {}, *coll->Keys, false, false, false);
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  EXPECT_EQ(received(pb::SNAPSHOT), 2u);  // 5000 + 1001
  EXPECT_EQ(snap->Files.size(), 6001u);
  EXPECT_FALSE(snap->HasMore);
  EXPECT_EQ(snap->Seq, store->Seq(coll->ID.str()));
  EXPECT_EQ(snap->CursorSubseq, 6000u);
  EXPECT_EQ(snap->UserID(), kAlice);
  auto asked = sent(pb::SNAPSHOT);
  ASSERT_EQ(asked.size(), 2u);
  for (const auto& r : asked) {
    // Every flag travels, false ones too; no directory for a whole collection.
    EXPECT_TRUE(r.snapshot().has_include_deleted() && r.snapshot().has_all_file_versions() &&
                r.snapshot().has_omit_blocks());
    EXPECT_EQ(r.snapshot().limit(), 5000u);
    EXPECT_FALSE(r.snapshot().has_dir_id());
  }
  EXPECT_EQ(asked[0].seq(), 0u);
  EXPECT_EQ(asked[0].snapshot().subseq(), 0u);
  EXPECT_EQ(asked[1].snapshot().subseq(), 4999u);

  // The 250-block list came back 100 at a time, in order; short lists stayed as sent.
  EXPECT_EQ(received(pb::FETCH_FILE_BLOCKS), 3u);
  const auto* big = snap->GetFile(collection::ToID(files[0].id()));
  ASSERT_NE(big, nullptr);
  ASSERT_EQ(big->data_size(), 250);
  EXPECT_EQ(big->data(0).id(), "block-0-0");
  EXPECT_EQ(big->data(249).id(), "block-0-249");
  EXPECT_EQ(snap->GetFile(collection::ToID(files[6000].id()))->data(0).id(), "block-6000-0");

  // Omitting blocks asks for none, even for the file the server marks.
  auto bare = alice->Snapshot(coll->ID, {}, *coll->Keys, false, false, true);
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
  EXPECT_EQ(received(pb::FETCH_FILE_BLOCKS), 3u);
  EXPECT_EQ(bare->GetFile(collection::ToID(files[0].id()))->data_size(), 0);
  EXPECT_EQ(bare->Files.size(), 6001u);
}

TEST_F(Snapshots, PagesMergeDirectoriesFilesAndVersionsFromAGivenCursor) {
  store->AddDirs(coll->ID.str(), {dir(1, root), dir(2, idOf(1, 'd'))});
  auto before = store->Seq(coll->ID.str());
  store->AddFiles(coll->ID.str(), {file(1, idOf(1, 'd')), file(2, idOf(2, 'd'))});
  auto v2 = file(1, idOf(1, 'd'));
  v2.set_version(std::string(32, 'x'));
  store->AddFiles(coll->ID.str(), {v2});
  pb::FSMessage_Link link;
  link.set_id(idOf(1, 'l'));
  link.set_parent_id(root);
  link.set_linked_collection_id(idOf(9, 'c'));
  store->AddLinks(coll->ID.str(), {link});

  // Two entries a page; every version of file 1 is kept, in order.
  auto all = alice->SnapshotWithLimit(coll->ID, {}, *coll->Keys, false, true, false, 2);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(received(pb::SNAPSHOT), 3u);
  // The two directories and the root, whose record the snapshot from the start holds.
  EXPECT_EQ(all->Dirs.size(), 3u);
  EXPECT_NE(all->GetDir(coll->RootDirInfo->ID), nullptr);
  EXPECT_EQ(all->Links.size(), 1u);
  const auto* versions = all->GetFileIndex(collection::ToID(idOf(1, 'f')));
  ASSERT_NE(versions, nullptr);
  ASSERT_EQ(versions->Len(), 2u);
  EXPECT_EQ(versions->Versions[1]->version(), std::string(32, 'x'));

  // From a later cursor only what came after it.
  auto later = alice->Snapshot(coll->ID, SnapshotSeqCursor{before + 1, 1}, *coll->Keys, false, false, false);
  ASSERT_TRUE(later.has_value()) << later.error().message();
  EXPECT_TRUE(later->Dirs.empty());
  ASSERT_EQ(later->Files.size(), 1u);  // the second version of file 1 alone
  EXPECT_EQ(later->GetFile(collection::ToID(idOf(1, 'f')))->version(), std::string(32, 'x'));
  EXPECT_EQ(later->Links.size(), 1u);
}

TEST_F(Snapshots, PagingThatDoesNotAdvanceFailsInsteadOfLooping) {
  store->AddFiles(coll->ID.str(), {file(1, root), file(2, root)});
  store->StallSnapshotCursor(true);
  auto whole = alice->SnapshotWithLimit(coll->ID, {}, *coll->Keys, false, false, false, 1);
  ASSERT_FALSE(whole.has_value());
  EXPECT_NE(whole.error().message().find("SNAPSHOT paging does not advance"), std::string::npos);
  EXPECT_EQ(received(pb::SNAPSHOT), 1u);

  RecordingBar bar;
  auto sub = alice->DirSnapshotWithLimit(bar, coll->ID, coll->RootDirInfo->ID, SnapshotSeqCursor{5, 0}, *coll->Keys,
                                         false, false, false, 1);
  ASSERT_FALSE(sub.has_value());
  EXPECT_NE(sub.error().message().find("page from cursor (5, 0) announces more from (5, 0)"), std::string::npos);
  EXPECT_EQ(received(pb::SNAPSHOT), 2u);

  // Cursors that run on are refused once they pass the sequence the snapshot itself states.
  std::size_t pages = 0;
  server->Handle(pb::SNAPSHOT, [&](const collserver::RequestContext& ctx) {
    ++pages;
    pb::FSMessage m;
    m.mutable_snapshot()->set_seq(10);
    m.mutable_snapshot()->set_cursor_seq(ctx.request.seq() + 1);
    m.mutable_snapshot()->set_has_more(true);
    return m;
  });
  auto endless = alice->SnapshotWithLimit(coll->ID, {}, *coll->Keys, false, false, false, 1);
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().message(),
            "SNAPSHOT paging: a page announces more from sequence 11, past the snapshot's sequence 10");
  EXPECT_EQ(pages, 11u);

  // A cursor that moves backwards would cycle just the same.
  auto nextOf = [](std::uint64_t seq, std::uint64_t subseq) {
    pb::FSMessage_Snapshot page;
    page.set_seq(10);
    page.set_has_more(true);
    page.set_cursor_seq(seq);
    page.set_cursor_subseq(subseq);
    return NextSnapshotCursor({3, 7}, page).has_value();
  };
  EXPECT_FALSE(nextOf(3, 6));
  EXPECT_FALSE(nextOf(2, 9));
  EXPECT_TRUE(nextOf(3, 8));
  EXPECT_TRUE(nextOf(4, 0));
}

TEST_F(Snapshots, ADirectorySubtreeReportsItsPagesAndProgress) {
  store->AddDirs(coll->ID.str(), {dir(1, root), dir(2, idOf(1, 'd')), dir(3, root)});
  store->AddFiles(coll->ID.str(), {file(1, idOf(1, 'd')), file(2, idOf(2, 'd')), file(3, idOf(3, 'd'))});
  auto logs = testing::LogCapture::Install();
  std::vector<std::string> progress;
  RecordingBar bar;
  bar.refuse = true;
  auto sub = alice->DirSnapshotWithLimit(
      bar, coll->ID, collection::ToID(idOf(1, 'd')), {}, *coll->Keys, false, false, false, 2,
      {WithTraceID("trace-08"), WithSnapshotProgress([&](const std::string& m) { progress.push_back(m); })});
  logs->Uninstall();
  ASSERT_TRUE(sub.has_value()) << sub.error().message();
  // Directory 1, directory 2 below it and their files; nothing of directory 3.
  EXPECT_EQ(sub->Dirs.size(), 2u);
  EXPECT_EQ(sub->Files.size(), 2u);
  EXPECT_EQ(sub->GetDir(collection::ToID(idOf(3, 'd'))), nullptr);
  for (const auto& r : sent(pb::SNAPSHOT)) {
    EXPECT_EQ(r.id(), "trace-08");
    EXPECT_EQ(r.snapshot().dir_id(), idOf(1, 'd'));
  }

  EXPECT_EQ(bar.Total(), 2);
  EXPECT_EQ(bar.Current(), 2);
  EXPECT_EQ(logs->Messages("Failed to add to progress bar").size(), 1u);
  ASSERT_EQ(progress.size(), 4u);
  EXPECT_EQ(progress[0], "fetching dir snapshot page 1");
  auto fetched = ParseSnapshotProgressWithElapsed(progress[3]);
  EXPECT_TRUE(fetched.hasElapsed);
  EXPECT_EQ(fetched.message, "fetched dir snapshot page 2");

  auto starting = logs->Messages("starting");
  ASSERT_EQ(starting.size(), 1u);
  // The 8-byte trace shows as a request id padded with zeros.
  EXPECT_EQ(*starting[0].TextField("requestID"), collection::ToID("trace-08").UUID());
  EXPECT_EQ(*starting[0].TextField("dirID"), collection::ToID(idOf(1, 'd')).UUID());
  auto done = logs->Messages("completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(done[0].fields.at("totalPages")), 2);

  EXPECT_FALSE(snapshotRequestIDFromOptions({WithSnapshotProgress(nullptr)}).has_value());
}

TEST_F(Snapshots, RequestsWithoutTheReadKeyAreNotSent) {
  collection::PermissionKeys none = *coll->Keys;
  none.ReaderKeys.clear();
  RecordingBar bar;
  EXPECT_TRUE(alice->Snapshot(coll->ID, {}, none, false, false, false).error().is(ErrReaderKeyNil));
  EXPECT_TRUE(alice->Subscribe(coll->ID, {}, none, false, false, false).error().is(ErrReaderKeyNil));
  EXPECT_TRUE(alice->FetchFileBlocks(coll->ID, coll->ID, none, 0).error().is(ErrReaderKeyNil));
  EXPECT_TRUE(alice->DirSnapshot(bar, coll->ID, coll->ID, {}, none, false, false, false).error().is(ErrReaderKeyNil));
  none.ProtocolVersion = 7;
  EXPECT_TRUE(alice->SnapshotPageDefaultLimit(coll->ID, std::nullopt, {}, none, false, false, false)
                  .error()
                  .is(ErrInvalidProtocolVersion));
  EXPECT_EQ(received(pb::SNAPSHOT) + received(pb::SUBSCRIBE) + received(pb::FETCH_FILE_BLOCKS), 0u);

  // A failing page request is the request error, with nothing gathered.
  server->ForceStatus(pb::SNAPSHOT, pb::SERVER_ERROR, 1);
  auto failed = alice->Snapshot(coll->ID, {}, *coll->Keys, false, false, false);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("(method=SNAPSHOT, err=SERVER_ERROR)"), std::string::npos);
}

TEST_F(Snapshots, ASubscriberHearsOfAChangeMadeByASecondClient) {
  store->AddFiles(coll->ID.str(), {file(1, root, 120)});
  auto first = alice->Subscribe(coll->ID, {}, *coll->Keys, false, false, false);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->Files.size(), 1u);
  EXPECT_EQ(first->GetFile(collection::ToID(idOf(1, 'f')))->data_size(), 120);  // omitted list filled
  alice->DrainNotifications();

  // Alice's second device renames the collection.
  auto other = connect(kAlice);
  ASSERT_TRUE(other);
  pb::FSRequest rename;
  rename.set_method(pb::SET_COLLECTION_ATTRIBUTES);
  rename.set_api_version(other->GetAPIVersion());
  rename.set_collection_id(coll->ID.str());
  rename.mutable_collection_attributes()->mutable_name()->set_content("sealed new name");
  auto sig = WriteSignature(*coll->Keys);
  ASSERT_TRUE(sig.has_value());
  ASSERT_TRUE(other->CallAndCheckStatus(rename, *sig).has_value());

  auto n = alice->NotifyCh().receive_for(10s);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(n->event(), pb::FSMessage_Notification::COLLECTION_RENAME);
  EXPECT_EQ(n->collection_id(), coll->ID.str());
  EXPECT_EQ(n->collection_rename().new_name().content(), "sealed new name");

  // A user who lost the collection gets the error the sync engine tests for.
  store->RevokeUser(coll->ID.str(), kAlice);
  auto lost = alice->Subscribe(coll->ID, {}, *coll->Keys, false, false, false);
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(lost.error().is(ErrUnauthorizedCollAccess));
  server->ForceStatus(pb::SUBSCRIBE, pb::SERVER_ERROR, 1);
  EXPECT_EQ(alice->Subscribe(coll->ID, {}, *coll->Keys, false, false, false).error().message(),
            "Subscribe status error: SERVER_ERROR");
}

TEST(SnapshotProgress, ElapsedMessagesParseBackAndOthersStayAsTheyAre) {
  const std::string prefix = "\x1f"
                             "elapsed:";
  struct Case {
    std::string message;
    std::string text;
    std::int64_t ns;
    bool timed;
  } cases[] = {
      {"fetching dir snapshot page 3", "fetching dir snapshot page 3", 0, false},
      {snapshotProgressWithElapsed(1500000ns, "fetched dir snapshot page 2"), "fetched dir snapshot page 2", 1500000,
       true},
      {prefix + "42:a:b", "a:b", 42, true},
      {prefix + "-7:back", "back", -7, true},
      {prefix + "soon:text", prefix + "soon:text", 0, false},
      {prefix + "42", prefix + "42", 0, false},
      {prefix + ":x", prefix + ":x", 0, false},
      {prefix + "99999999999999999999:x", prefix + "99999999999999999999:x", 0, false},
  };
  for (const auto& c : cases) {
    auto got = ParseSnapshotProgressWithElapsed(c.message);
    EXPECT_EQ(got.message, c.text) << c.message;
    EXPECT_EQ(got.elapsed.count(), c.ns) << c.message;
    EXPECT_EQ(got.hasElapsed, c.timed) << c.message;
  }
}

}  // namespace snapshot_test
}  // namespace zx::csclient
