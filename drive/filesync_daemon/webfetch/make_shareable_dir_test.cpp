// Directory promotion, sharing and accepting against the collection-server stand-in, with two
// users over loopback.

#include "drive/filesync_daemon/webfetch/make_shareable_dir.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/csclient/test_fixture_keys.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "drive/filesync_daemon/webfetch/handle_share.hpp"
#include "drive/filesync_daemon/webfetch/share_collection.hpp"
#include "proto/collections.pb.h"

namespace zx::webfetch {
namespace {

using collection::ID;
using csclient::testing::NewTestID;
using csclient::testing::NewTestVer;
namespace pb = ::collection;

class Promotion : public csclient::testing::StandInCollectionWithBlocks {
 protected:
  // A fatal failure in the base SetUp only leaves that function, so it has to be checked before
  // the directory is created on top of it.
  void SetUp() override {
    StandInCollectionWithBlocks::SetUp();
    if (HasFatalFailure()) return;
    dirID = dir("Promoted", &dirKey);
  }

  // The callback stores the finished collection in updated, so a null updated afterwards means
  // that the callback did not run.
  std::pair<std::optional<ID>, Status> promote(const std::vector<csclient::SnapshotRequestOption>& opts = {}) {
    return MakeShareableDir(*alice, *alice->GetUserKey(), *coll, dirID, "Promoted",
                            [&](std::shared_ptr<collection::CollectionV1> c) { updated = std::move(c); }, opts);
  }

  // Reads the old collection, through alice's keys. A failure is recorded, and an empty snapshot
  // lets the test go on to its own checks.
  collection::IndexedSnapshot snapshot(const ID& of) {
    collection::ProgressBar bar(0);
    auto snap = alice->DirSnapshot(bar, collID, of, {}, *keys, false, false, false);
    EXPECT_TRUE(snap.has_value()) << snap.error().message();
    return snap ? std::move(*snap) : collection::IndexedSnapshot{};
  }

  // The entries the BULK_UPDATE requests created, in order, split where each MAKE_SHAREABLE
  // went out: one list per round.
  std::vector<std::vector<std::string>> createdPerRound() const {
    // Starts with one open list, and each MAKE_SHAREABLE opens the next. A bulk update with a and
    // b, MAKE_SHAREABLE, a bulk update with late and MAKE_SHAREABLE give {a, b}, {late} and an
    // empty list, which is dropped at the end.
    std::vector<std::vector<std::string>> rounds(1);
    for (const auto& f : server->Frames()) {
      pb::FSEnvelope env;
      pb::FSRequest req;
      // The request proper begins after the first 64 bytes of the signed payload. Frames that are
      // shorter or do not parse are skipped, not reported.
      if (!env.ParseFromString(f) || env.signed_payload().size() < 64 ||
          !req.ParseFromString(env.signed_payload().substr(64)))
        continue;
      if (req.method() == pb::MAKE_SHAREABLE) rounds.emplace_back();
      if (req.method() == pb::BULK_UPDATE)
        for (const auto& c : req.bulk_update().new_entries()) rounds.back().push_back(collection::ToID(c.id()).UUID());
    }
    rounds.pop_back();  // nothing follows the last MAKE_SHAREABLE
    return rounds;
  }

  // Filled by SetUp. Files stored directly in the directory need dirKey, which the new
  // collection's root is expected to keep.
  ID dirID;
  std::string dirKey;
  std::shared_ptr<collection::CollectionV1> updated;
};

// Follows a promotion from end to end: the callback's collection, the progress lines, the link
// left in the old collection, and another user reading the files after a share.
TEST_F(Promotion, TheFolderBecomesTheRootOfACollectionThatAnotherUserReadsOnceShared) {
  const ID a = storeFile(dirID, dirKey, "a.txt", "contents of a");
  const ID sub = NewTestID();
  // The subdirectory has a key of its own, so b.txt can be read later only if the nested directory
  // was carried over with its key as well.
  const std::string subKey = *collection::NewFileKey(alice->GetUserID());
  const auto reader = keys->ReaderKey(-1);
  ASSERT_TRUE(alice->CreateDir(collID.view(), &*reader, writeKeys, dirID.view(), "", dirKey, "Sub",
                               sub.view(), NewTestVer().view(), subKey));
  const ID b = storeFile(sub, subKey, "b.txt", "contents of b");
  // Taken before the promotion, since afterwards the old collection no longer lists the directory
  // and its version could not be read there.
  const auto before = snapshot(dirID);
  const std::string dirVersion = before.GetDir(dirID)->version();

  std::vector<std::string> progress;
  auto [id, st] = promote({csclient::WithSnapshotProgress([&](const std::string& l) { progress.push_back(l); })});
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(id && updated);
  EXPECT_EQ(updated->ID, *id);
  ASSERT_TRUE(updated->RootDirInfo);
  EXPECT_EQ(updated->RootDirInfo->ID, dirID);
  // The record's version text may be longer than the root's version, so only its first 32 bytes
  // are compared.
  EXPECT_EQ(updated->RootDirInfo->Version.str(), dirVersion.substr(0, 32));
  EXPECT_EQ(updated->RootDirInfo->Key, dirKey);
  EXPECT_TRUE(updated->RootDirInfo->IsComplete);
  // The line carries a measured time, so it is parsed and matched by its message instead of being
  // compared as a whole.
  auto created = std::find_if(progress.begin(), progress.end(), [](const std::string& l) {
    auto p = csclient::ParseSnapshotProgressWithElapsed(l);
    return p.hasElapsed && p.message == "created new collection";
  });
  ASSERT_NE(created, progress.end());
  // Makes sure that a line follows before created + 1 is read.
  ASSERT_LT(created + 1, progress.end());
  EXPECT_EQ(*(created + 1), "making directory shareable");
  EXPECT_EQ(progress.back(), "makeShareableDir success");

  // The old collection holds a link in the folder's place.
  const auto rootSnap = snapshot(root);
  EXPECT_EQ(rootSnap.GetDir(dirID), nullptr);
  bool linked = false;
  for (const auto& [lid, l] : rootSnap.Links) linked |= l->linked_collection_id() == id->str();
  EXPECT_TRUE(linked);

  // Shared with bob, given in mixed case: the grant names him in lower case.
  const auto& bobUser = user("bob@example.test");
  // Key lookup for the share: it answers for bob's id alone and gives null for other users.
  csclient::testing::FixtureKeys uks{[&](const std::string& uid) -> std::shared_ptr<const collection::PrivateKeyI> {
    return uid == bobUser.id ? bobUser.key : nullptr;
  }};
  ASSERT_TRUE(ShareCollection(*alice, *id, "Promoted", {"Bob@Example.test"}, {pb::READER}, uks, ""));
  auto grants = sent(pb::GRANT);
  ASSERT_FALSE(grants.empty());
  ASSERT_EQ(grants.back().grant().users_size(), 1);
  EXPECT_EQ(grants.back().grant().users(0).user_id(), "bob@example.test");

  auto bob = connect("bob@example.test");
  auto shares = bob->FetchShares();
  ASSERT_TRUE(shares) << shares.error().message();
  ASSERT_EQ(shares->size(), 1u);
  // Bob takes the share up before fetching the collection, using the share's id from his own list.
  auto link = HandleShare(*bob, collection::ToID(shares->front().id()), *id, "Promoted", true);
  ASSERT_TRUE(link) << link.error().message();
  ASSERT_TRUE(link->has_value());
  auto shared = bob->FetchCollection(*id);
  ASSERT_TRUE(shared) << shared.error().message();
  // Both files are read through bob's connection: a.txt lies at the new root and b.txt one level
  // down, so the copy must have covered the whole tree.
  EXPECT_EQ(download("bob@example.test", **shared, a), "contents of a");
  EXPECT_EQ(download("bob@example.test", **shared, b), "contents of b");
}

// Forces exactly one CONFLICT by holding MAKE_SHAREABLE while a file is written, then checks that
// the second round copies just that file.
TEST_F(Promotion, AChangeMadeBeforeTheLinkIsResentAloneFromTheSnapshotsSequence) {
  const ID a = storeFile(dirID, dirKey, "a.txt", "contents of a");
  const ID b = storeFile(dirID, dirKey, "b.txt", "contents of b");
  auto logs = csclient::testing::LogCapture::Install();
  server->HoldRequests(pb::MAKE_SHAREABLE);
  // Runs on its own thread because promote() blocks until the held request is released, and the
  // late file has to be written in between.
  auto running = std::async(std::launch::async, [&] { return promote(); });
  ASSERT_TRUE(server->WaitFor([&] { return server->Received(pb::MAKE_SHAREABLE) == 1; }));
  // Written after the copy went out and before the server looks at MAKE_SHAREABLE.
  const ID late = storeFile(dirID, dirKey, "late.txt", "written late");
  server->Release(pb::MAKE_SHAREABLE);
  auto [id, st] = running.get();
  logs->Uninstall();
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(id && updated);

  const auto rounds = createdPerRound();
  ASSERT_EQ(rounds.size(), 2u);
  // The first round creates a.txt and b.txt. The second must not name them again, although the
  // directory still lists them.
  EXPECT_EQ(rounds[0].size(), 2u);
  EXPECT_EQ(rounds[1], std::vector<std::string>{late.UUID()});
  const auto snaps = sent(pb::SNAPSHOT);
  ASSERT_GE(snaps.size(), 2u);
  const auto& again = snaps.back();
  EXPECT_EQ(again.snapshot().dir_id(), dirID.str());
  // A sequence other than zero shows that the resend asked for changes since the first snapshot
  // and not for the whole directory; deleted entries are included so that deletes can follow.
  EXPECT_NE(again.seq(), 0u);
  EXPECT_TRUE(again.snapshot().include_deleted());
  EXPECT_EQ(logs->Messages("MakeShareable: conflict, retry fetching snapshot and bulk upload").size(), 1u);

  EXPECT_EQ(download("alice@example.test", *updated, a), "contents of a");
  EXPECT_EQ(download("alice@example.test", *updated, b), "contents of b");
  EXPECT_EQ(download("alice@example.test", *updated, late), "written late");
}

// SERVER_ERROR is neither OK nor CONFLICT, so each answer uses up one attempt and the loop ends at
// kMakeShareableAttempts.
TEST_F(Promotion, AServerThatKeepsRefusingEndsAfterTenAttemptsWithTheNewCollectionsID) {
  storeFile(dirID, dirKey, "a.txt", "contents of a");
  server->ForceStatus(pb::MAKE_SHAREABLE, pb::SERVER_ERROR);
  auto [id, st] = promote();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("after 10 attempts"), std::string::npos) << st.error().message();
  EXPECT_NE(st.error().message().find("SERVER_ERROR"), std::string::npos) << st.error().message();
  EXPECT_EQ(server->Received(pb::MAKE_SHAREABLE), 10u);
  // The creation came before the refusals, so the id is given along with the error. The callback
  // is kept for success, hence updated stays null.
  ASSERT_TRUE(id);
  EXPECT_TRUE(alice->FetchCollection(*id)) << "the new collection stays on the server";
  EXPECT_EQ(updated, nullptr);
}

// Both cases fail before CreateCollection: the empty name before any request, the unknown
// directory after the snapshot came back without it. No id is returned in either case.
TEST_F(Promotion, NothingIsCreatedWithoutANameOrADirectory) {
  struct Case {
    const char* name;
    std::string dirName;
    ID dir;
    std::string want;
  } cases[] = {
      {"no name", "", dirID, "dirName must not be empty"},
      {"unknown directory", "Gone", NewTestID(), "no directory in snapshot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [id, st] = MakeShareableDir(*alice, *alice->GetUserKey(), *coll, c.dir, c.dirName, nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_FALSE(id);
  }
  // One INIT was sent by the fixture for its own collection; a second would mean that a rejected
  // promotion had still created something.
  EXPECT_EQ(server->Received(pb::INIT), 1u) << "only the fixture's own collection";
}

}  // namespace
}  // namespace zx::webfetch
